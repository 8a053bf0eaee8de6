"use strict";
QL_I18N["ja"] = { ui: {}, server: {}, patterns: [] };
