// Calls into the local service. Every failure becomes an ApiError carrying the reply's message,
// hint and code, so the page can always show both.

export class ApiError extends Error {
  constructor(message, hint = "", code = "", status = 0) {
    super(message);
    this.hint = hint;
    this.code = code;
    this.status = status;
  }
}

async function call(method, path, body) {
  const options = { method, cache: "no-store", headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    throw new ApiError("连不上本机服务", "Mathwick 可能已经退出，重新打开它再试", "offline");
  }
  let reply = null;
  try {
    reply = await response.json();
  } catch (e) {
    throw new ApiError(`本机服务返回了意外的内容（${response.status}）`, "刷新页面后再试", "bad_reply", response.status);
  }
  if (!response.ok || !reply || reply.ok === false) {
    throw new ApiError(reply?.error || `请求失败（${response.status}）`, reply?.hint || "", reply?.code || "", response.status);
  }
  return reply;
}

export const api = {
  get: (path) => call("GET", path),
  post: (path, body = {}) => call("POST", path, body),
};
