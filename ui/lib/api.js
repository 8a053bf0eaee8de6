// Calls to the JSON API under /api/, with the browser's same-origin session.
import { notify } from "./notices.js";

// `message` is translated for the page; `raw` is the server's own text.
export class APIError extends Error {
  constructor(message, status, mfa, raw) {
    super(message);
    this.status = status;
    this.mfaRequired = !!mfa;
    this.raw = raw || "";
  }
}

export class SignedOut extends Error {}

// `tag`: the entity tag of the settings last read, sent with a save so that a
// save over settings changed meanwhile is refused. `onSignedOut`: what the
// page does when the session has ended.
export const session = { tag: "", onSignedOut: () => {} };

export async function api(method, path, body) {
  const opts = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (method !== "GET") {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body === undefined ? {} : body);
  }
  if (method === "PUT" && path === "/api/config" && session.tag) opts.headers["If-Match"] = session.tag;
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw new APIError(t("The server can't be reached."), 0);
  }
  if (path === "/api/config" && res.headers.get("ETag")) session.tag = res.headers.get("ETag");
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (res.status === 401 && path !== "/api/login" && path !== "/api/mfa/disable") {
    session.onSignedOut(data && typeof data.reason === "string" ? data.reason : "");
    throw new SignedOut("signed out");
  }
  if (!res.ok) {
    const msg = data && typeof data.error === "string" ? tServer(data.error) : res.statusText || t("Request failed");
    throw new APIError(msg, res.status, data && data.mfa_required, data && typeof data.error === "string" ? data.error : "");
  }
  return data;
}

// Runs an action; errors other than a sign-out go to `onError` or a notice.
export async function act(fn, onError) {
  try {
    return await fn();
  } catch (e) {
    if (e instanceof SignedOut) return undefined;
    if (onError) onError(e.message);
    else notify("bad", e.message);
    return undefined;
  }
}
