// The main script: setup panels, label design, queue, intake and printing, started in the page's order.
import { initLabelForm, startLabelPreview } from "../label/label-dom.js";
import { initPrinting } from "../printing/printing-dom.js";
import { initNativeQueue } from "../queue/queue-dom.js";
import { startSetup } from "../setup/setup-dom.js";

startSetup(); // pairing state, order-source line, printers
initLabelForm();
initPrinting();
initNativeQueue(); // starts order intake once the queue is ready; never rejects
startLabelPreview(); // last: the first preview shows the placeholders
