import { initGettingStarted } from "../setup/getting-started-dom.js";

initGettingStarted();
