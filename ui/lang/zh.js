"use strict";
QL_I18N["zh"] = { ui: {}, server: {}, patterns: [] };
