// The sample page's screen on top of the phone module (kivphone.js): the
// form's buttons call the phone, and its events fill the state line, the
// lines, the incoming calls, the chat and the event log.
//
// The same functions are on window.webphone, so that a script (or a test)
// drives the page as its buttons do:
//   connect(url), disconnect()
//   initialize({displayName, user, login, password, domain, server, port, announce})
//   register(expires), unregister()
//   dial(number, line), answer(callId, line), reject(callId)   each resolves once its request is sent
//   hangup(line), hold(line), unhold(line), dtmf(line, digits), chat(contact, text, type)
//   send(funcName, params)        any function of the protocol as it stands
//   events, eventsFrom(index)     every protocol event received: {name, params, at, <named fields>}
//   errors                        what went wrong in the page itself
//   closes                        every close of the connection: {code, reason}
//   status()                      the state line as shown
//   lineState(line)               {state, callId, remote, signaling, ice}
//   descriptions(line)            {local, remote}: the SDPs applied on the line
//   incomingCalls()               the Call-IDs of calls ringing now
//   stats(line)                   {packetsReceived, totalAudioEnergy, packetsSent}
//   phone                         the KivPhone itself
import { EVENTS, KivPhone, LINES } from "./kivphone.js";

const $ = (id) => document.getElementById(id);

const page = {
  phone: null,
  events: [],
  errors: [],
  closes: [],
  lineNote: [],          // a line's last failure, shown until its next call
  audio: [],             // one <audio> per line
};

// ---- screen ----

function show(text, css) {
  const log = $("log");
  const row = document.createElement("div");
  if (css) row.className = css;
  row.textContent = new Date().toISOString().slice(11, 23) + " " + text;
  log.appendChild(row);
  log.scrollTop = log.scrollHeight;
}

function showChat(text) {
  const row = document.createElement("div");
  row.textContent = text;
  $("chatlog").appendChild(row);
}

function fail(what, error) {
  const text = what + ": " + (error && error.message ? error.message : String(error));
  page.errors.push(text);
  show(text, "error");
  $("problem").textContent = text;
}

// A failure the gateway reported (an event): shown, not a fault of the page.
function refused(what, error) {
  show(what + ": " + error.message, "error");
  $("problem").textContent = what + ": " + error.message;
}

function status() {
  const p = page.phone;
  if (!p || !p.connected) {
    const last = page.closes[page.closes.length - 1];
    return "not connected" + (last ? " (closed " + last.code + (last.reason ? ": " + last.reason : "") + ")" : "");
  }
  return "connected, " + (p.registered ? "registered" : page.registration || "not registered");
}

function render() {
  $("state").textContent = status();
  const lines = $("lines");
  lines.textContent = "";
  for (let i = 0; i < LINES; i++) {
    const l = page.phone ? page.phone.lines[i] : {state: "idle", remote: ""};
    const row = document.createElement("div");
    row.className = "line";
    row.textContent = "Line " + i + ": " + l.state + (l.remote ? " (" + l.remote + ")" : "") +
                      (l.state === "idle" && page.lineNote[i] ? " - " + page.lineNote[i] : "");
    lines.appendChild(row);
  }
  const incoming = $("incoming");
  incoming.textContent = "";
  if (!page.phone) return;
  for (const [callId, call] of page.phone.incoming) {
    const row = document.createElement("div");
    row.className = "line incoming";
    row.textContent = "Incoming call from " + call.callerUser + " ";
    const take = document.createElement("button");
    take.textContent = "Answer";
    take.onclick = () => answer(callId);
    const drop = document.createElement("button");
    drop.textContent = "Reject";
    drop.onclick = () => reject(callId);
    row.append(take, drop);
    incoming.appendChild(row);
  }
}

function playOn(line, stream) {
  if (!page.audio[line]) {
    page.audio[line] = document.createElement("audio");
    page.audio[line].autoplay = true;
    $("audio").appendChild(page.audio[line]);
  }
  page.audio[line].srcObject = stream;
}

// ---- the phone's events ----

function watch(phone) {
  phone.on("*", (e) => {
    if (!EVENTS[e.name]) return;
    const record = {};
    for (const key of Object.keys(e)) if (typeof e[key] !== "object") record[key] = e[key];
    record.params = e.params;
    page.events.push(record);
    show("< " + e.name + " " + JSON.stringify(e.params).slice(0, 200));
    render();
  });
  phone.on("open", () => { show("connected to " + phone.url); render(); });
  phone.on("close", (e) => {
    if (page.phone !== phone) return;
    page.closes.push({code: e.code, reason: e.reason});
    page.registration = "";
    show("connection closed (" + e.code + (e.reason ? " " + e.reason : "") + ")", e.code === 1000 && !e.reason ? "" : "error");
    render();
  });
  phone.on("track", (e) => playOn(e.line, e.stream));
  phone.on("microphone", (e) => fail("microphone", e.error));
  phone.on("error", (e) => fail(e.what, e.error));
  phone.on("line", (e) => {
    if (e.state === "idle" && page.audio[e.line]) { page.audio[e.line].remove(); page.audio[e.line] = null; }
    render();
  });
  phone.on("OnSuccessToRegister", () => { page.registration = ""; });
  phone.on("OnFailToRegister", (e) => { page.registration = "registration failed: " + e.status + " " + e.reason; });
  phone.on("OnFailToReRegister", (e) => { page.registration = "refresh failed: " + e.status + " " + e.reason; });
  phone.on("OnDialCallFailed", (e) => { page.lineNote[e.line] = "failed: " + e.status + " " + e.reason; });
  phone.on("OnHungupCall", (e) => { page.lineNote[e.line] = "the other side hung up"; });
  phone.on("OnChatRecvMsgText", (e) => showChat("from " + e.contact + ": " + e.message));
  phone.on("OnChatSendMsgTextFail", (e) => showChat("not delivered to " + e.contact + ": " + e.status + " " + e.reason));
  phone.on("OnDigitDTMF", (e) => show("line " + e.line + " received digit " + e.digit));
  phone.on("OnKivErrorMsg", (e) => {
    show("error of " + (e.function || "a request") + ": " + e.message + " (" + e.code + ")", "error");
    $("problem").textContent = (e.function || "request") + ": " + e.message + " (" + e.code + ")";
  });
}

// ---- what the buttons (and window.webphone) do ----

function connect(url) {
  disconnect();
  const phone = logged(new KivPhone(url));
  page.phone = phone;
  window.webphone.phone = phone;
  watch(phone);
  render();
  return phone.connect().catch((e) => { fail("connect", e); throw e; });
}

function disconnect() {
  if (page.phone) page.phone.close();
  render();
}

function current() {
  if (!page.phone) throw new Error("not connected");
  return page.phone;
}

// Sends a request through the phone and logs it.
function logged(phone) {
  if (phone._logged) return phone;
  const send = phone.send.bind(phone);
  phone.send = (funcName, params) => {
    send(funcName, params);
    show("> " + funcName + " " + JSON.stringify(params || []).slice(0, 200));
    if (page.onSent) page.onSent(funcName, params || []);
  };
  phone._logged = true;
  return phone;
}

function initialize(a) {
  const phone = logged(current());
  return untilSent("Initialize", () => settle("Initialize", phone.initialize({
    displayName: a.displayName, userName: a.user, login: a.login || a.user, password: a.password,
    domain: a.domain, sipServer: a.server, sipPort: Number(a.port) || 5060, announcedAddress: a.announce})));
}

function register(expires) {
  const phone = logged(current());
  return untilSent("RegisterToProxy", () => settle("register", phone.register(Number(expires) || 3600)));
}

function unregister() { logged(current()).unregister(); }

// Resolves once the request called funcName has gone out, or the attempt
// has failed before it.
function untilSent(funcName, attempt) {
  return new Promise((resolve) => {
    const before = page.onSent;
    page.onSent = (name, params) => {
      if (before) before(name, params);
      if (name === funcName) { page.onSent = before; resolve(); }
    };
    attempt().catch(() => {}).finally(() => { resolve(); });
  });
}

// A failure that no event reported is the page's own.
function settle(what, promise) {
  return promise.catch((e) => {
    if (e && e.event) refused(what, e);
    else fail(what, e);
  }).finally(render);
}

function dial(number, line) {
  const phone = logged(current());
  const i = line === undefined || line === "" ? undefined : Number(line);
  if (i !== undefined) page.lineNote[i] = "";
  return untilSent("DialCall", () => {
    const attempt = phone.dial(number, {line: i, displayName: $("displayName").value, userName: $("user").value});
    settle("dial", attempt.then((e) => show("line " + e.line + " connected")));
    return attempt;
  });
}

function answer(callId, line) {
  const phone = logged(current());
  return untilSent("AcceptCall", () => {
    const attempt = phone.accept(callId, {line: line === undefined || line === "" ? undefined : Number(line)});
    settle("answer", attempt);
    return attempt;
  });
}

function reject(callId) { logged(current()).reject(callId); render(); }

function hangup(line) { logged(current()).hangup(Number(line) || 0); render(); }

function hold(line) { settle("hold", logged(current()).hold(Number(line) || 0)); }

function unhold(line) { settle("resume", logged(current()).unhold(Number(line) || 0)); }

function dtmf(line, digits) {
  return logged(current()).sendDigits(Number(line) || 0, String(digits)).catch((e) => fail("digits", e));
}

function chat(contact, text, type) {
  logged(current()).chat(contact, text, type === undefined ? 101 : Number(type), 0);
  showChat("to " + contact + ": " + text);
}

function send(funcName, params) { logged(current()).send(funcName, params); }

// ---- queries ----

function line(i) {
  const n = Number(i) || 0;
  return page.phone ? page.phone.lines[n] : {state: "idle", callId: "", remote: "", pc: null};
}

function lineState(i) {
  const l = line(i);
  return {state: l.state, callId: l.callId, remote: l.remote,
          signaling: l.pc ? l.pc.signalingState : "", ice: l.pc ? l.pc.iceConnectionState : ""};
}

function descriptions(i) {
  const pc = line(i).pc;
  return {local: pc && pc.localDescription ? pc.localDescription.sdp : "",
          remote: pc && pc.remoteDescription ? pc.remoteDescription.sdp : ""};
}

async function stats(i) {
  const result = {packetsReceived: 0, totalAudioEnergy: 0, packetsSent: 0};
  const pc = line(i).pc;
  if (!pc) return result;
  (await pc.getStats()).forEach((s) => {
    const audio = s.kind === "audio" || s.mediaType === "audio";
    if (s.type === "inbound-rtp" && audio) {
      result.packetsReceived += s.packetsReceived || 0;
      result.totalAudioEnergy += s.totalAudioEnergy || 0;
    } else if (s.type === "outbound-rtp" && audio) {
      result.packetsSent += s.packetsSent || 0;
    }
  });
  return result;
}

// ---- the form ----

function account() {
  return {displayName: $("displayName").value, user: $("user").value, login: $("login").value,
          password: $("password").value, domain: $("domain").value, server: $("server").value,
          port: Number($("port").value)};
}

function selectedLine() { return Number($("line").value); }

function wire() {
  const act = (id, f) => {
    $(id).onclick = () => {
      $("problem").textContent = "";
      try {
        const r = f();
        if (r && r.catch) r.catch((e) => fail(id, e));
      } catch (e) { fail(id, e); }
    };
  };
  act("connect", () => connect($("url").value));
  act("disconnect", disconnect);
  act("register", async () => {
    // Initialize first; the registration follows once it is done.
    const phone = logged(current());
    const a = account();
    try {
      await phone.initialize({displayName: a.displayName, userName: a.user, login: a.login || a.user,
                              password: a.password, domain: a.domain, sipServer: a.server, sipPort: a.port});
    } catch (e) {
      refused("Initialize", e);
      return;
    }
    await settle("register", phone.register(Number($("expires").value) || 3600));
  });
  act("unregister", unregister);
  act("dial", () => {
    if (!$("number").value.trim()) throw new Error("enter a number (the user part at the account's domain)");
    return dial($("number").value, selectedLine());
  });
  act("hangup", () => hangup(selectedLine()));
  act("hold", () => hold(selectedLine()));
  act("unhold", () => unhold(selectedLine()));
  act("dtmf", () => dtmf(selectedLine(), $("digits").value));
  act("chatSend", () => chat($("chatTo").value, $("chatText").value));
  const params = new URLSearchParams(location.search);
  for (const id of ["url", "displayName", "user", "login", "domain", "server", "port", "number", "chatTo"])
    if (params.has(id)) $(id).value = params.get(id);
  if (!window.isSecureContext)
    fail("microphone", "this page is not a secure origin (https, or http on localhost): " +
                       "the browser gives it no microphone, and calls will only receive");
  render();
}

window.webphone = {
  connect, disconnect, initialize, register, unregister, dial, answer, reject, hangup, hold, unhold,
  dtmf, chat, send, lineState, descriptions, stats, status,
  phone: null,
  get events() { return page.events; },
  get errors() { return page.errors; },
  get closes() { return page.closes; },
  eventsFrom: (index) => page.events.slice(index),
  incomingCalls: () => (page.phone ? Array.from(page.phone.incoming.keys()) : []),
};

wire();
