import { initLogoStatus } from "../setup/logo-status-dom.js";

initLogoStatus();
