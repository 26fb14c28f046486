// A small page for the AX Center window: it reports what it was opened for and asks the
// application for the web application's address and a token through the native bridge.
(function () {
  "use strict";

  var handlers = window.webkit && window.webkit.messageHandlers;

  function call(name, args) {
    if (handlers && handlers.NativeBridge) {
      handlers.NativeBridge.postMessage({ functionName: name, args: args || {} });
    }
  }

  function ask(name, args) {
    if (!handlers || !handlers.NativeBridgeWithReturn) {
      return Promise.reject(new Error("No native bridge"));
    }
    return handlers.NativeBridgeWithReturn.postMessage({ functionName: name, args: args || {} });
  }

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  show("query", window.location.search.replace(/^\?/, "") || "(nothing)");
  call("log", { severity: "info", message: "AX Center page loaded with " + window.location.search });

  ask("getBaseHostDomain").then(
    function (answer) { show("baseHostDomain", answer && answer.baseHostDomain); },
    function (error) { show("baseHostDomain", "unavailable: " + error); });

  ask("getAuthToken").then(
    function () { show("authToken", "unexpected"); },
    function (error) { show("authToken", "refused: " + error); });
})();
