"use strict";
QL_I18N["pt-br"] = { ui: {}, server: {}, patterns: [] };
