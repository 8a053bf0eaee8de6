// Requests to the web entry's JSON API: one place that sends them and turns
// failures into an Error with the server's sentence.
export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

export function makeApi(base) {
  async function call(method, path, body) {
    const opts = { method, headers: {}, credentials: "same-origin" };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    const r = await fetch(base + path, opts);
    let data = null;
    const text = await r.text();
    if (text) {
      try { data = JSON.parse(text); } catch (e) { data = null; }
    }
    if (!r.ok) throw new ApiError(r.status, (data && data.error) || r.statusText, data);
    return data;
  }
  return {
    base,
    get: (p) => call("GET", p),
    post: (p, b) => call("POST", p, b === undefined ? {} : b),
    del: (p) => call("DELETE", p),
    url: (p) => base + p,
  };
}

export const q = (path) => encodeURIComponent(path);

// Sends one file with PUT, reporting progress. With `sizeUrl` (where HEAD
// tells the size the server holds), a connection that breaks is resumed
// from what arrived.
export function putFile(url, file, { onProgress, sizeUrl, tries = 6 } = {}) {
  return new Promise((resolve, reject) => {
    let attempt = 0;
    const retry = async () => {
      attempt++;
      await new Promise((r) => setTimeout(r, 400 * attempt));
      try {
        const r = await fetch(sizeUrl, { method: "HEAD", credentials: "same-origin", cache: "no-store" });
        send(r.ok ? Number(r.headers.get("Content-Length")) || 0 : 0);
      } catch (e) {
        if (attempt < tries) retry();
        else reject(new ApiError(0, "The connection broke.", null));
      }
    };
    const send = (offset) => {
      const xhr = new XMLHttpRequest();
      xhr.open("PUT", offset > 0 ? url + "&offset=" + offset : url);
      xhr.upload.onprogress = (e) => onProgress && onProgress(offset + e.loaded, file.size);
      xhr.onload = () => {
        let data = null;
        try { data = JSON.parse(xhr.responseText || "null"); } catch (e) { data = null; }
        if (xhr.status >= 200 && xhr.status < 300) {
          if (onProgress) onProgress(file.size, file.size);
          resolve(data);
        } else if (xhr.status === 409 && sizeUrl && data && typeof data.size === "number" && attempt < tries) {
          attempt++;
          send(data.size);
        } else {
          reject(new ApiError(xhr.status, (data && data.error) || xhr.statusText, data));
        }
      };
      xhr.onerror = () => {
        if (sizeUrl && attempt < tries) retry();
        else reject(new ApiError(0, "The connection broke.", null));
      };
      xhr.send(offset > 0 ? file.slice(offset) : file);
    };
    send(0);
  });
}
