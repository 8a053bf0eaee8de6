// What to paste into the common clients to reach one address of a server:
// a command or URL each, with the account's name in it and no password (the
// client asks for it, so it stays out of shell histories).

// A word for a POSIX shell: as it is when it is plain, else in single quotes.
function shellWord(s) {
  return /^[A-Za-z0-9._@%+=:,/-]+$/.test(s) ? s : "'" + s.replace(/'/g, "'\\''") + "'";
}

function urlHost(host) {
  return host.includes(":") ? "[" + host + "]" : host;
}

// The client URL of an address: sftp://, ftps:// (implicit TLS), ftpes://
// (explicit TLS) or ftp://, with the user name when there is one.
export function clientURL(a, user) {
  if (a.proto === "web") return (a.plainWeb ? "http" : "https") + "://" + urlHost(a.host) + ":" + a.port + "/";
  const scheme = a.proto === "sftp" ? "sftp" : a.proto === "ftps" ? (a.implicit ? "ftps" : "ftpes") : "ftp";
  const who = user ? encodeURIComponent(user) + "@" : "";
  return scheme + "://" + who + urlHost(a.host) + ":" + a.port;
}

// The ways to connect to address `a` as `user`: [kind, client, text], kind
// one of "sftp", "url", "lftp", "curl".
export function pasteables(a, user) {
  const u = user || "USER";
  const host = urlHost(a.host);
  // curl reads [ ] in a URL as a pattern unless told not to.
  const glob = a.host.includes(":") ? "-g " : "";
  if (a.proto === "sftp") {
    return [
      ["sftp", t("sftp command"), "sftp -P " + a.port + " " + shellWord(u + "@" + host)],
      ["url", t("FileZilla, WinSCP, Cyberduck"), clientURL(a, u)],
    ];
  }
  if (a.proto === "web") return [["url", t("A web browser"), clientURL(a, u)]];
  if (a.proto === "ftps" && a.implicit) {
    return [
      ["url", t("FileZilla, WinSCP, Cyberduck"), clientURL(a, u)],
      ["lftp", "lftp", "lftp -u " + shellWord(u) + " -e 'set ssl:verify-certificate no' ftps://" + host + ":" + a.port],
      ["curl", "curl", "curl " + glob + "-k -u " + shellWord(u) + " ftps://" + host + ":" + a.port + "/"],
    ];
  }
  if (a.proto === "ftps") {
    // Explicit TLS: FileZilla alone knows ftpes://; lftp and curl take ftp://
    // and are told to insist on TLS.
    return [
      ["url", t("FileZilla"), clientURL(a, u)],
      ["lftp", "lftp", "lftp -u " + shellWord(u) + " -e 'set ftp:ssl-force true; set ssl:verify-certificate no' ftp://" + host + ":" + a.port],
      ["curl", "curl", "curl " + glob + "--ssl-reqd -k -u " + shellWord(u) + " ftp://" + host + ":" + a.port + "/"],
    ];
  }
  return [
    ["url", t("FileZilla, WinSCP, Cyberduck"), clientURL(a, u)],
    ["lftp", "lftp", "lftp -u " + shellWord(u) + " ftp://" + host + ":" + a.port],
    ["curl", "curl", "curl " + glob + "-u " + shellWord(u) + " ftp://" + host + ":" + a.port + "/"],
  ];
}
