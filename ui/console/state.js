// The console's state and the constants its views share.

export const POLL_MS = 1500;
export const DASH_MS = 2000;
export const KEEP = 5000;
export const SHOWN = 500;
export const DEFAULT_PORTS = { sftp: 2222, ftps: 2990, ftp: 2121, web: 8443 };
export const PROTO_NAMES = { sftp: "SFTP", ftps: "FTPS", ftp: "FTP", web: "Web" };

export const VIEWS = [
  ["share", N_("Share")],
  ["overview", N_("Overview")],
  ["dashboard", N_("Dashboard")],
  ["servers", N_("Servers")],
  ["accounts", N_("Accounts")],
  ["shares", N_("Shares")],
  ["security", N_("Security")],
  ["activity", N_("Activity")],
  ["settings", N_("Settings")],
];

export const PRESETS = [
  [N_("Download only"), ["read", "list"]],
  [N_("Download and upload"), ["read", "list", "write"]],
  [N_("Everything, including delete"), ["read", "write", "delete", "list"]],
];

export const PERMS = [
  ["read", N_("Download")],
  ["write", N_("Upload")],
  ["delete", N_("Delete")],
  ["list", N_("List")],
];

export const S = {
  view: "share",
  app: null,
  status: null,
  me: null,
  config: null,
  tag: "",
  savedNames: new Set(),
  savedCopies: new Map(),
  dirty: false,
  draftOwner: null,
  blocked: [],
  logs: [],
  lastId: 0,
  filter: "",
  problems: false,
  paused: false,
  timer: 0,
  ticking: false,
  polling: false,
  notices: [],
  sharePassword: null,
  hosts: null,
  publicIP: "",
  shareUser: "",
  revealed: new Set(),
  generated: new Set(),
  ldapTest: { username: "", password: "", result: null, error: "" },
  tokens: null,
  newToken: null,
  mfa: null,
  mfaSetup: null,
  recovery: null,
  admins: null,
  audit: null,
  central: null,
  dashTimer: 0,
  dashSeq: 0,
  dash: null,
  shares: null,
};

export const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
export const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
export const isAdmin = () => S.me && S.me.role === "administrator";
export const canOperate = () => S.me && (S.me.role === "administrator" || S.me.role === "operator");

export function nextFreePort(port) {
  const used = new Set(S.config.servers.map((s) => Number(s.port)));
  while (used.has(port)) port++;
  return port;
}
