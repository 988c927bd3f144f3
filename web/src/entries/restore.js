import { initRestore } from "../queue/restore-dom.js";

initRestore();
