// kivphone.js: a browser phone for the gateway's WebSocket protocol, as one
// ES module without dependencies or a build step. Copy it next to your page
// and import it:
//
//   import { KivPhone } from "./kivphone.js";
//   const phone = new KivPhone("wss://gateway.example:8443/");
//   await phone.connect();
//   await phone.initialize({displayName: "Alice", userName: "alice", password: "secret",
//                           domain: "example.org", sipServer: "sip.example.org", sipPort: 5060});
//   await phone.register(3600);
//   phone.on("OnIncomingCallStarted", (e) => phone.accept(e.callId));
//   phone.on("track", (e) => { audioElement.srcObject = e.stream; });
//   const call = await phone.dial("bob");        // resolves when bob answers
//   await phone.sendDigits(call.line, "159#");
//   await phone.hold(call.line); await phone.unhold(call.line);
//   phone.hangup(call.line);
//
// The phone opens the WebSocket, answers the keep-alive, sends each function
// of the protocol (every one as a method, see FUNCTIONS), delivers each event
// with the field names of the protocol's event table (EVENTS), and runs the
// SDP exchange of each call line on one RTCPeerConnection: its offer, the
// gateway's answer, the gateway's offers and the page's new offers when the
// SIP side re-negotiates, hold and resume. Where the protocol reports an
// outcome by events, the method returns a promise that settles on them.
//
// Local events (not from the gateway), delivered like the protocol's:
//   "open"       {}                              the WebSocket is open
//   "close"      {code, reason, wasClean}         it closed (see the README's close codes)
//   "alive"      {}                              the keep-alive came and was answered
//   "track"      {line, stream, track}           audio (or video) of a call arrived
//   "microphone" {error}                         no microphone: the call goes on receive-only
//   "line"       {line, state}                   a line changed state
//   "*"          any event, protocol or local, with its name in `name`

/** The gateway's keep-alive word, echoed back as it came. */
export const KEEPALIVE = "KivWebPhoneALIVE";

/** Each function of the protocol and the names of its parameters, in order. */
export const FUNCTIONS = Object.freeze({
  GetVersionFile: [],
  GetVersionSDK: [],
  Initialize: ["displayName", "userName", "login", "password", "domain", "sipServer", "sipPort", "announcedAddress"],
  UnInitialize: [],
  RegisterToProxy: ["expires"],
  UnRegisterToProxy: [],
  DialCall: ["line", "offerSdp", "displayName", "userName", "number"],
  DisconnectCall: ["line"],
  AcceptCall: ["line", "answerSdp", "callId"],
  RejectCall: ["callId"],
  TransferCallBlind: ["line", "target"],
  TransferCallConsult: ["line", "otherLine"],
  HoldCall: ["line"],
  UnHoldCall: ["line"],
  IsCallHold: ["line"],
  IsCallConnected: ["line"],
  EnableKeepAlive: ["seconds"],
  DisableKeepAlive: [],
  DigitDTMF: ["line", "digits", "dtmfType"],
  DonotDisturb: ["enable"],
  SetSessionLostTick: ["seconds"],
  SetUserAgentSIP: ["userAgent"],
  SetSubjectSDP: ["subject"],
  ChatFindContact: ["contact"],
  ChatAddContact: ["contact", "subscribe"],
  ChatRemoveContact: ["contact"],
  ChatSendMessageTyping: ["contact", "number"],
  ChatSendMessageText: ["contact", "message", "type", "number"],
  ChatSubscribeContactAll: [],
  ChatSetMyStatus: ["status"],
  VoiceChanger: [],
  ForwardCall: ["enable", "target"],
  DetectAMD: [],
  AddCustomHeader: ["line", "index", "name", "value"],
  RemoveCustomHeader: ["line", "index", "name"],
  RemoveCustomHeaderAll: ["line", "index"],
  AddCustomHeaderReferToURI: ["name", "value"],
  RemoveCustomHeaderReferToURI: ["name"],
  RemoveCustomHeaderAllReferToURI: [],
  AutoRegistration: ["enable", "retries", "interval"],
  BusyLampGetContactStatus: ["contact"],
  BusyLampFindContact: ["contact"],
  BusyLampAddContact: ["contact"],
  BusyLampRemoveContact: ["contact"],
  BusyLampSubscribeContactAll: [],
  AcceptRefreshCall: ["line", "sdp"],
});

/** Each event of the protocol and the names of its fields, in order. */
export const EVENTS = Object.freeze({
  OnInitialized: [],
  OnUnInitialized: [],
  OnConnectingToRegister: [],
  OnTryingToRegister: [],
  OnFailToRegister: ["status", "reason"],
  OnSuccessToRegister: [],
  OnConnectingToReRegister: [],
  OnTryingToReRegister: [],
  OnFailToReRegister: ["status", "reason"],
  OnSuccessToReRegister: [],
  OnTryingToUnRegister: [],
  OnFailToUnRegister: [],
  OnSuccessToUnRegister: [],
  OnDialCallStarted: ["line", "displayName", "userName", "number"],
  OnDialingCall: ["line", "status", "reason"],
  OnDialCallFailed: ["line", "status", "reason", "contact"],
  OnDialCallRingToneStarted: [],
  OnDialCallRingToneEnded: [],
  OnDialCallBusyToneStarted: [],
  OnDialCallBusyToneEnded: [],
  OnDialCallConnected: ["line", "answerSdp", "sipAddress", "sipAudioPort"],
  OnAcceptCallConnected: ["line", "sipAddress", "sipAudioPort"],
  OnHungupCall: ["line"],
  OnIncomingCallStarted: ["offerSdp", "callId", "callerUser", "calleeUser", "audioDirection", "callerAddress",
                          "calleeAddress"],
  OnIncomingCallEnded: ["callId"],
  OnIncomingCallRingToneStarted: ["callId"],
  OnIncomingCallRingToneEnded: ["callId"],
  OnTransferCallFailed: ["line", "status", "reason"],
  OnTransferCallAccepted: ["line"],
  OnDigitDTMF: ["line", "digit"],
  OnVoiceMailMsg: ["waiting", "newCount", "oldCount", "newUrgent", "oldUrgent", "account"],
  OnAudioSessionLost: ["line"],
  OnSuccessToHold: ["line"],
  OnTryingToHold: ["line"],
  OnFailToHold: ["line"],
  OnSuccessToUnHold: ["line"],
  OnTryingToUnHold: ["line"],
  OnFailToUnHold: ["line"],
  OnChatContactStatus: ["contact", "status"],
  OnChatSendMsgTextSuccess: ["contact", "message", "number"],
  OnChatSendMsgTextFail: ["contact", "status", "reason", "message", "number"],
  OnChatSendMsgTypingSuccess: ["contact", "number"],
  OnChatSendMsgTypingFail: ["contact", "status", "reason", "number"],
  OnChatRecvMsgText: ["contact", "message", "flag"],
  OnChatRecvMsgTypingStart: ["contact"],
  OnChatRecvMsgTypingStop: ["contact"],
  OnHoldCall: ["line"],
  OnUnHoldCall: ["line"],
  OnAddCallHistory: ["outgoing", "displayName", "userName", "number", "startTime", "endTime", "duration",
                     "startDay", "status"],
  OnBusyLampSubscribeSuccess: ["contact"],
  OnBusyLampSubscribeFailed: ["contact", "status", "reason"],
  OnBusyLampContactStatus: ["contact", "status"],
  OnIncomingRefreshCallStarted: ["line", "audioDirection", "videoDirection", "sdp"],
  OnIncomingRefreshCallEnded: ["line", "answerSdp"],
  OnKivErrorMsg: ["function", "message", "code"],
});

/** The number of call lines (0 and 1). */
export const LINES = 2;

/**
 * An event: its name, the raw parameters as they came (`params`), and one
 * field per parameter under the names of EVENTS (`line`, `answerSdp`, ...).
 * @typedef {{name: string, params: Array<string|number|boolean>, at: number} & Object<string, *>} KivEvent
 */

/**
 * A SIP account for initialize(). `login` defaults to `userName`, `sipPort`
 * to 5060; `announcedAddress` replaces the gateway's address in the SDP given
 * to this browser.
 * @typedef {{displayName?: string, userName: string, login?: string, password: string, domain: string,
 *            sipServer: string, sipPort?: number, announcedAddress?: string}} KivAccount
 */

/**
 * What a call line holds: `state` is "idle", "dialling", "ringing",
 * "answering", "connected", "holding", "on hold", "resuming" or "held".
 * @typedef {{line: number, state: string, pc: RTCPeerConnection|null, callId: string, remote: string,
 *            dialledHere: boolean}} KivLine
 */

/** A failure reported by an event (or by the connection's end): `event` is that event. */
export class KivPhoneError extends Error {
  /** @param {string} message @param {KivEvent|null} event */
  constructor(message, event) {
    super(message);
    this.name = "KivPhoneError";
    /** @type {KivEvent|null} */
    this.event = event || null;
  }
}

/** Turns a raw event into a KivEvent with named fields. */
export function namedEvent(name, params) {
  const event = {name: name, params: params, at: Date.now()};
  (EVENTS[name] || []).forEach((field, i) => { event[field] = params[i]; });
  return event;
}

// The user-agent operation that an error of a function names, where it differs.
const ERROR_FUNCTION = {HoldCall: "HoldLine", UnHoldCall: "UnHoldLine"};

export class KivPhone {
  /**
   * @param {string} url the gateway's address, wss://HOST:PORT/PATH
   * @param {{gatherTimeoutMs?: number, digitGapMs?: number, media?: MediaStreamConstraints,
   *          rtcConfiguration?: RTCConfiguration}} [options]
   *   gatherTimeoutMs: longest wait for the ICE candidates before an SDP goes
   *   out (5000); digitGapMs: pause between the digits of sendDigits (250);
   *   media: what getUserMedia asks for ({audio: true}).
   */
  constructor(url, options) {
    const o = options || {};
    this.url = url;
    this.gatherTimeoutMs = o.gatherTimeoutMs || 5000;
    this.digitGapMs = o.digitGapMs === undefined ? 250 : o.digitGapMs;
    this.media = o.media || {audio: true, video: false};
    this.rtcConfiguration = o.rtcConfiguration || {};
    this.sessionId = Math.random().toString(36).slice(2);
    /** @type {WebSocket|null} */
    this.ws = null;
    /** true between OnSuccessToRegister and the account's un-registration, failure or the close */
    this.registered = false;
    /** @type {KivLine[]} */
    this.lines = [];
    for (let i = 0; i < LINES; i++) this.lines.push(idleLine(i));
    /** Ringing incoming calls: Call-ID to their OnIncomingCallStarted event. @type {Map<string, KivEvent>} */
    this.incoming = new Map();
    this._handlers = new Map();
    this._waiters = [];
  }

  // ---- events ----

  /** Calls handler(event) for each event called name ("*": every event). */
  on(name, handler) {
    if (!this._handlers.has(name)) this._handlers.set(name, new Set());
    this._handlers.get(name).add(handler);
    return this;
  }

  off(name, handler) {
    const set = this._handlers.get(name);
    if (set) set.delete(handler);
    return this;
  }

  _emit(event) {
    for (const key of [event.name, "*"]) {
      const set = this._handlers.get(key);
      if (!set) continue;
      for (const handler of Array.from(set)) {
        try { handler(event); } catch (e) { console.error("kivphone: handler of " + event.name, e); }
      }
    }
  }

  // A promise settled by the first event for which decide(event) answers
  // "resolve" or "reject"; the connection's end rejects it, and so does the
  // page's own hang-up of its line (when line is given).
  _await(decide, what, line) {
    return new Promise((resolve, reject) => {
      this._waiters.push({decide, resolve, reject, what, line});
    });
  }

  _settle(event) {
    for (const w of this._waiters.slice()) {
      const verdict = w.decide(event);
      if (!verdict) continue;
      this._waiters.splice(this._waiters.indexOf(w), 1);
      if (verdict === "resolve") w.resolve(event);
      else w.reject(new KivPhoneError(w.what + ": " + describe(event), event));
    }
  }

  // ---- the connection ----

  /** Opens the WebSocket; resolves when it is open. */
  connect() {
    this.close();
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      this.ws = ws;
      let opened = false;
      ws.onopen = () => { opened = true; this._local("open", {}); resolve(); };
      ws.onerror = () => { if (!opened) reject(new KivPhoneError("cannot connect to " + this.url, null)); };
      ws.onclose = (e) => {
        if (!opened) reject(new KivPhoneError("cannot connect to " + this.url + " (" + e.code + ")", null));
        if (this.ws === ws) this._closed(e.code, e.reason, e.wasClean);
      };
      ws.onmessage = (e) => {
        if (e.data === KEEPALIVE) {
          ws.send(KEEPALIVE);
          this._local("alive", {});
          return;
        }
        let message;
        try { message = JSON.parse(e.data); } catch (x) { return; }
        if (!message || typeof message.EventName !== "string") return;
        this._receive(message.EventName, Array.isArray(message.EventParam) ? message.EventParam : []);
      };
    });
  }

  /** True while the WebSocket is open. */
  get connected() { return !!this.ws && this.ws.readyState === WebSocket.OPEN; }

  /** Closes the WebSocket; the gateway ends the session (its calls, its registration). */
  close() {
    if (!this.ws) return;
    const ws = this.ws;
    ws.close(1000);
    this._closed(1000, "closed by the page", true);
  }

  _closed(code, reason, wasClean) {
    this.ws = null;
    this.registered = false;
    for (let i = 0; i < LINES; i++) this._closeLine(i);
    this.incoming.clear();
    const event = this._local("close", {code: code, reason: reason || "", wasClean: !!wasClean});
    for (const w of this._waiters.splice(0))
      w.reject(new KivPhoneError(w.what + ": the connection closed (" + code + (reason ? " " + reason : "") + ")",
                                 event));
  }

  _local(name, fields) {
    const event = Object.assign({name: name, params: [], at: Date.now()}, fields);
    this._emit(event);
    return event;
  }

  /**
   * Sends one request of the protocol as it stands: the function's name and
   * its parameters in order. Throws when the connection is not open.
   * @param {string} funcName @param {Array<string|number|boolean>} [params]
   */
  send(funcName, params) {
    if (!this.connected) throw new KivPhoneError(funcName + ": not connected", null);
    this.ws.send(JSON.stringify({FuncName: funcName, SessionId: this.sessionId, FuncParam: params || []}));
  }

  // ---- registration ----

  /**
   * Initialize: sets up the session's SIP account. Resolves on OnInitialized,
   * rejects on Initialize's OnKivErrorMsg.
   * @param {KivAccount} a @returns {Promise<KivEvent>}
   */
  initialize(a) {
    const params = [a.displayName || "", a.userName || "", a.login || a.userName || "", a.password || "",
                    a.domain || "", a.sipServer || "", Number(a.sipPort) || 5060];
    if (a.announcedAddress) params.push(a.announcedAddress);
    const done = this._await((e) => e.name === "OnInitialized" ? "resolve" : errorOf(e, "Initialize"), "Initialize");
    this.send("Initialize", params);
    return done;
  }

  /** UnInitialize: ends every call and stops the user agent. */
  unInitialize() { this.send("UnInitialize", []); }

  /**
   * RegisterToProxy: resolves on OnSuccessToRegister, rejects on
   * OnFailToRegister (status, reason) or the function's OnKivErrorMsg.
   * @param {number} [expires] seconds (3600) @returns {Promise<KivEvent>}
   */
  register(expires) {
    const done = this._await((e) => e.name === "OnSuccessToRegister" ? "resolve"
                             : e.name === "OnFailToRegister" ? "reject" : errorOf(e, "RegisterToProxy"),
                             "RegisterToProxy");
    this.send("RegisterToProxy", [Math.trunc(Number(expires)) || 3600]);
    return done;
  }

  /** UnRegisterToProxy. */
  unregister() { this.send("UnRegisterToProxy", []); }

  // ---- calls ----

  /**
   * DialCall: calls `number` (the user part of an address at the account's
   * domain, "bob", "200"; not a sip: address) on `line` (the first idle line
   * when left out) with a new RTCPeerConnection's offer. Resolves with
   * OnDialCallConnected once its answer is applied; rejects on
   * OnDialCallFailed or the function's OnKivErrorMsg. An empty number is
   * refused here.
   * @param {string} number @param {{line?: number, displayName?: string, userName?: string}} [options]
   * @returns {Promise<KivEvent>}
   */
  async dial(number, options) {
    const o = options || {};
    number = String(number === undefined || number === null ? "" : number).trim();
    if (!number) throw new KivPhoneError("DialCall: the number is empty", null);
    if (!this.connected) throw new KivPhoneError("DialCall: not connected", null);
    const i = o.line === undefined || o.line === null || o.line === "" ? this._freeLine() : checkLine(o.line);
    this._closeLine(i);
    const l = this.lines[i];
    l.dialledHere = true;
    l.remote = number;
    this._setState(i, "dialling");
    const pc = this._newPeerConnection(i);
    try {
      await this._addMicrophone(pc);
      const offer = await this._localSdp(pc, await pc.createOffer());
      if (l.pc !== pc) throw new KivPhoneError("DialCall: hung up before the offer went", null);
      const done = this._await((e) => {
        if (e.line !== i && e.name !== "OnKivErrorMsg") return null;
        if (e.name === "OnDialCallConnected") return "resolve";
        if (e.name === "OnDialCallFailed") return "reject";
        return errorOf(e, "DialCall");
      }, "DialCall", i);
      this.send("DialCall", [i, offer, o.displayName || "", o.userName || "", number]);
      const connected = await done;
      return connected;
    } catch (e) {
      if (l.pc === pc) this._closeLine(i);
      throw e;
    }
  }

  /**
   * AcceptCall: answers the ringing call `callId` (the first one when left
   * out) on `line` (the first idle one when left out). Resolves on
   * OnAcceptCallConnected; rejects on the function's OnKivErrorMsg, or when
   * the call ends first.
   * @param {string} [callId] @param {{line?: number}} [options] @returns {Promise<KivEvent>}
   */
  async accept(callId, options) {
    const o = options || {};
    if (!callId) callId = this.incoming.keys().next().value;
    const call = this.incoming.get(callId);
    if (!call) throw new KivPhoneError("AcceptCall: no ringing call " + callId, null);
    const i = o.line === undefined || o.line === null || o.line === "" ? this._freeLine() : checkLine(o.line);
    this._closeLine(i);
    this.incoming.delete(callId);
    const l = this.lines[i];
    l.callId = callId;
    l.remote = call.callerUser;
    l.dialledHere = false;
    this._setState(i, "answering");
    const pc = this._newPeerConnection(i);
    try {
      await pc.setRemoteDescription({type: "offer", sdp: call.offerSdp});
      await this._addMicrophone(pc);
      const answer = await this._localSdp(pc, await pc.createAnswer());
      if (l.pc !== pc) throw new KivPhoneError("AcceptCall: hung up before the answer went", null);
      const done = this._await((e) => {
        if (e.name === "OnAcceptCallConnected" && e.line === i) return "resolve";
        if (e.name === "OnHungupCall" && e.line === i) return "reject";
        if (e.name === "OnIncomingCallEnded" && e.callId === callId) return "reject";
        return errorOf(e, "AcceptCall");
      }, "AcceptCall", i);
      this.send("AcceptCall", [i, answer, callId]);
      return await done;
    } catch (e) {
      if (l.pc === pc) this._closeLine(i);
      throw e;
    }
  }

  /** RejectCall: refuses the ringing call `callId`. @param {string} callId */
  reject(callId) {
    this.incoming.delete(callId);
    this.send("RejectCall", [String(callId)]);
  }

  /**
   * DisconnectCall: hangs up the line's call. The gateway answers the page's
   * own hang-up with OnAddCallHistory only, so the line is closed here at once.
   * @param {number} [line]
   */
  hangup(line) {
    const i = checkLine(line || 0);
    this._closeLine(i);
    for (const w of this._waiters.filter((x) => x.line === i)) {
      this._waiters.splice(this._waiters.indexOf(w), 1);
      w.reject(new KivPhoneError(w.what + ": hung up on line " + i, {name: "hangup", line: i, params: [], at: Date.now()}));
    }
    this.send("DisconnectCall", [i]);
  }

  /**
   * HoldCall: resolves on OnSuccessToHold, rejects on OnFailToHold or the
   * function's OnKivErrorMsg. @param {number} [line] @returns {Promise<KivEvent>}
   */
  hold(line) {
    const i = checkLine(line || 0);
    const done = this._await((e) => e.name === "OnSuccessToHold" && e.line === i ? "resolve"
                             : e.name === "OnFailToHold" && e.line === i ? "reject" : errorOf(e, "HoldCall"),
                             "HoldCall", i);
    this.send("HoldCall", [i]);
    return done;
  }

  /**
   * UnHoldCall: resolves on OnSuccessToUnHold, rejects on OnFailToUnHold or
   * the function's OnKivErrorMsg. @param {number} [line] @returns {Promise<KivEvent>}
   */
  unhold(line) {
    const i = checkLine(line || 0);
    const done = this._await((e) => e.name === "OnSuccessToUnHold" && e.line === i ? "resolve"
                             : e.name === "OnFailToUnHold" && e.line === i ? "reject" : errorOf(e, "UnHoldCall"),
                             "UnHoldCall", i);
    this.send("UnHoldCall", [i]);
    return done;
  }

  /**
   * DigitDTMF, one request per digit (the gateway takes one digit at a time),
   * digitGapMs apart. `type`: -1 RFC 2833 where the call has it, else SIP
   * INFO (default); 0 RFC 2833; 1 SIP INFO; 2 in-band tones. Digits are
   * 0-9, *, # and A-D; anything else is refused here.
   * @param {number} line @param {string} digits @param {number} [type] @returns {Promise<void>}
   */
  async sendDigits(line, digits, type) {
    const i = checkLine(line || 0);
    const text = String(digits);
    if (!/^[0-9*#A-Da-d]+$/.test(text)) throw new KivPhoneError("DigitDTMF: not digits: " + text, null);
    for (let k = 0; k < text.length; k++) {
      if (k > 0 && this.digitGapMs > 0) await new Promise((r) => setTimeout(r, this.digitGapMs));
      this.send("DigitDTMF", [i, text[k].toUpperCase(), type === undefined ? -1 : Math.trunc(Number(type))]);
    }
  }

  /**
   * ChatSendMessageText: `type` 101 text/plain (default), 0 text/html. The
   * outcome comes as OnChatSendMsgTextSuccess or OnChatSendMsgTextFail with
   * the same `number`.
   * @param {string} contact @param {string} message @param {number} [type] @param {number} [number]
   */
  chat(contact, message, type, number) {
    this.send("ChatSendMessageText", [String(contact), String(message), type === undefined ? 101 : Number(type),
                                      Math.trunc(Number(number)) || 0]);
  }

  // ---- the other functions, as they stand in the protocol ----

  /** @param {number} line @param {string} target */
  transferBlind(line, target) { this.send("TransferCallBlind", [checkLine(line), String(target)]); }
  /** @param {number} line @param {number} otherLine */
  transferConsult(line, otherLine) { this.send("TransferCallConsult", [checkLine(line), checkLine(otherLine)]); }
  /** @param {number} line */
  isCallHold(line) { this.send("IsCallHold", [checkLine(line)]); }
  /** @param {number} line */
  isCallConnected(line) { this.send("IsCallConnected", [checkLine(line)]); }
  /** @param {number} seconds */
  enableKeepAlive(seconds) { this.send("EnableKeepAlive", [Math.trunc(Number(seconds))]); }
  disableKeepAlive() { this.send("DisableKeepAlive", []); }
  /** @param {boolean} enable */
  doNotDisturb(enable) { this.send("DonotDisturb", [!!enable]); }
  /** @param {number} seconds */
  setSessionLostTick(seconds) { this.send("SetSessionLostTick", [Math.trunc(Number(seconds))]); }
  /** @param {string} userAgent */
  setUserAgent(userAgent) { this.send("SetUserAgentSIP", [String(userAgent)]); }
  /** @param {string} subject */
  setSubjectSdp(subject) { this.send("SetSubjectSDP", [String(subject)]); }
  /** @param {string} contact */
  chatFindContact(contact) { this.send("ChatFindContact", [String(contact)]); }
  /** @param {string} contact @param {boolean} subscribe */
  chatAddContact(contact, subscribe) { this.send("ChatAddContact", [String(contact), !!subscribe]); }
  /** @param {string} contact */
  chatRemoveContact(contact) { this.send("ChatRemoveContact", [String(contact)]); }
  /** @param {string} contact @param {number} [number] */
  chatTyping(contact, number) { this.send("ChatSendMessageTyping", [String(contact), Math.trunc(Number(number)) || 0]); }
  chatSubscribeAll() { this.send("ChatSubscribeContactAll", []); }
  /** @param {number} status 0 online, 1 offline, 2 away, 3 on the phone, 4 busy */
  chatSetMyStatus(status) { this.send("ChatSetMyStatus", [Math.trunc(Number(status))]); }
  /** @param {boolean} enable @param {string} target */
  forwardCall(enable, target) { this.send("ForwardCall", [!!enable, String(target || "")]); }
  /** @param {number} line @param {number} index @param {string} name @param {string} value */
  addCustomHeader(line, index, name, value) {
    this.send("AddCustomHeader", [checkLine(line), Math.trunc(Number(index)), String(name), String(value)]);
  }
  /** @param {number} line @param {number} index @param {string} name */
  removeCustomHeader(line, index, name) {
    this.send("RemoveCustomHeader", [checkLine(line), Math.trunc(Number(index)), String(name)]);
  }
  /** @param {number} line @param {number} index */
  removeCustomHeaderAll(line, index) { this.send("RemoveCustomHeaderAll", [checkLine(line), Math.trunc(Number(index))]); }
  /** @param {string} name @param {string} value */
  addReferToHeader(name, value) { this.send("AddCustomHeaderReferToURI", [String(name), String(value)]); }
  /** @param {string} name */
  removeReferToHeader(name) { this.send("RemoveCustomHeaderReferToURI", [String(name)]); }
  removeReferToHeaderAll() { this.send("RemoveCustomHeaderAllReferToURI", []); }
  /** @param {boolean} enable @param {number} retries -1: always @param {number} interval seconds */
  autoRegistration(enable, retries, interval) {
    this.send("AutoRegistration", [!!enable, Math.trunc(Number(retries)), Math.trunc(Number(interval))]);
  }
  /** @param {string} contact */
  busyLampGetContactStatus(contact) { this.send("BusyLampGetContactStatus", [String(contact)]); }
  /** @param {string} contact */
  busyLampFindContact(contact) { this.send("BusyLampFindContact", [String(contact)]); }
  /** @param {string} contact */
  busyLampAddContact(contact) { this.send("BusyLampAddContact", [String(contact)]); }
  /** @param {string} contact */
  busyLampRemoveContact(contact) { this.send("BusyLampRemoveContact", [String(contact)]); }
  busyLampSubscribeAll() { this.send("BusyLampSubscribeContactAll", []); }
  getVersionFile() { this.send("GetVersionFile", []); }
  getVersionSdk() { this.send("GetVersionSDK", []); }
  voiceChanger() { this.send("VoiceChanger", []); }
  detectAmd() { this.send("DetectAMD", []); }
  // AcceptRefreshCall is sent by the phone itself when the SIP side
  // re-negotiates (OnIncomingRefreshCallStarted).

  // ---- lines and their peer connections ----

  _setState(i, state) {
    if (this.lines[i].state === state) return;
    this.lines[i].state = state;
    this._local("line", {line: i, state: state});
  }

  _freeLine() {
    const i = this.lines.findIndex((l) => l.state === "idle");
    if (i < 0) throw new KivPhoneError("both lines are busy", null);
    return i;
  }

  _newPeerConnection(i) {
    const pc = new RTCPeerConnection(this.rtcConfiguration);
    this.lines[i].pc = pc;
    pc.ontrack = (e) => {
      this._local("track", {line: i, stream: e.streams[0] || new MediaStream([e.track]), track: e.track});
    };
    return pc;
  }

  async _addMicrophone(pc) {
    let stream = null;
    try {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
        throw new KivPhoneError("this page is not a secure origin (https, or http on localhost): " +
                                "the browser gives it no microphone", null);
      stream = await navigator.mediaDevices.getUserMedia(this.media);
    } catch (e) {
      this._local("microphone", {error: e});
    }
    if (pc.signalingState === "closed") return;
    if (stream) {
      for (const track of stream.getTracks()) pc.addTrack(track, stream);
    } else {
      pc.addTransceiver("audio", {direction: "recvonly"});
    }
  }

  // The gateway takes no candidates after the SDP: wait until the browser
  // has gathered them into its local description.
  _gathered(pc) {
    if (pc.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        if (pc.iceGatheringState !== "complete") return;
        pc.removeEventListener("icegatheringstatechange", done);
        resolve();
      };
      pc.addEventListener("icegatheringstatechange", done);
      setTimeout(resolve, this.gatherTimeoutMs);
    });
  }

  async _localSdp(pc, description) {
    await pc.setLocalDescription(description);
    await this._gathered(pc);
    return pc.localDescription.sdp;
  }

  _closeLine(i) {
    const l = this.lines[i];
    if (l.pc) {
      try { l.pc.close(); } catch (e) { /* already closed */ }
    }
    const wasIdle = l.state === "idle";
    this.lines[i] = idleLine(i);
    if (!wasIdle) this._local("line", {line: i, state: "idle"});
  }

  // A re-negotiation that the SIP side started. With an offer the gateway
  // made the call's first offer and now offers again: answer it. Without
  // one the page made the first offer and is asked for a new one, which the
  // gateway answers in OnIncomingRefreshCallEnded.
  async _refresh(i, offer) {
    const pc = this.lines[i].pc;
    if (!pc) return;
    let sdp;
    if (offer) {
      await pc.setRemoteDescription({type: "offer", sdp: offer});
      sdp = await this._localSdp(pc, await pc.createAnswer());
    } else {
      sdp = await this._localSdp(pc, await pc.createOffer());
    }
    if (this.lines[i].pc === pc && this.connected) this.send("AcceptRefreshCall", [i, sdp]);
  }

  async _applyAnswer(i, sdp) {
    const pc = this.lines[i].pc;
    if (!pc || !sdp) return;
    if (pc.signalingState !== "have-local-offer")
      throw new KivPhoneError("answer on line " + i + " with no offer waiting (" + pc.signalingState + ")", null);
    await pc.setRemoteDescription({type: "answer", sdp: sdp});
  }

  // ---- events from the gateway ----

  _receive(name, params) {
    const e = namedEvent(name, params);
    const i = typeof e.line === "number" && e.line >= 0 && e.line < LINES ? e.line : -1;
    const report = (what) => (error) => this._local("error", {what: what, error: error});
    switch (name) {
    case "OnSuccessToRegister": case "OnSuccessToReRegister":
      this.registered = true; break;
    case "OnFailToRegister": case "OnFailToReRegister": case "OnSuccessToUnRegister": case "OnUnInitialized":
      this.registered = false; break;
    case "OnDialingCall":
      if (i >= 0 && this.lines[i].state === "dialling") this._setState(i, "ringing"); break;
    case "OnDialCallConnected":
      if (i >= 0 && this.lines[i].pc) {
        this._setState(i, "connected");
        // The answer is applied before the dial's promise settles.
        this._applyAnswer(i, e.answerSdp).then(() => this._dispatch(e), (x) => { report("answer")(x); this._dispatch(e); });
        return;
      }
      break;
    case "OnAcceptCallConnected":
      if (i >= 0) this._setState(i, "connected"); break;
    case "OnDialCallFailed": case "OnHungupCall":
      if (i >= 0) this._closeLine(i); break;
    case "OnIncomingCallStarted":
      this.incoming.set(e.callId, e); break;
    case "OnIncomingCallEnded":
      this.incoming.delete(e.callId); break;
    case "OnIncomingRefreshCallStarted":
      if (i >= 0) this._refresh(i, e.sdp).catch(report("re-negotiation")); break;
    case "OnIncomingRefreshCallEnded":
      if (i >= 0) this._applyAnswer(i, e.answerSdp).catch(report("re-negotiation answer")); break;
    case "OnTryingToHold":
      if (i >= 0) this._setState(i, "holding"); break;
    case "OnSuccessToHold":
      if (i >= 0) this._setState(i, "on hold"); break;
    case "OnFailToHold": case "OnSuccessToUnHold": case "OnFailToUnHold": case "OnUnHoldCall":
      if (i >= 0 && this.lines[i].pc) this._setState(i, name === "OnFailToUnHold" ? "on hold" : "connected"); break;
    case "OnTryingToUnHold":
      if (i >= 0) this._setState(i, "resuming"); break;
    case "OnHoldCall":
      if (i >= 0) this._setState(i, "held"); break;
    }
    this._dispatch(e);
  }

  _dispatch(e) {
    this._settle(e);
    this._emit(e);
  }
}

function idleLine(i) {
  return {line: i, state: "idle", pc: null, callId: "", remote: "", dialledHere: false};
}

function checkLine(line) {
  const i = Number(line);
  if (!(i >= 0 && i < LINES && Math.trunc(i) === i)) throw new KivPhoneError("no line " + line, null);
  return i;
}

// "reject" for an OnKivErrorMsg of the function (or the user-agent operation
// it names), else null.
function errorOf(e, funcName) {
  if (e.name !== "OnKivErrorMsg") return null;
  return e.function === funcName || e.function === ERROR_FUNCTION[funcName] ? "reject" : null;
}

function describe(e) {
  if (e.name === "OnKivErrorMsg") return e.message + " (" + e.code + ")";
  if (e.status !== undefined) return e.name + " " + e.status + " " + (e.reason || "");
  return e.name;
}
