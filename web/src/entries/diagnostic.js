import { initDiagnostic } from "../queue/diagnostic-dom.js";

initDiagnostic();
