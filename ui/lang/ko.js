"use strict";
QL_I18N["ko"] = { ui: {}, server: {}, patterns: [] };
