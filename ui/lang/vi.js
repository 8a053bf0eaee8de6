"use strict";
QL_I18N["vi"] = { ui: {}, server: {}, patterns: [] };
