import { bridgeStatusText } from "../bridge-status.js";

const status = document.getElementById("bridge-status");
bridgeStatusText(window.tovikNative, "Tovik Label").then((text) => {
  status.textContent = text;
  status.dataset.state = "done";
});
