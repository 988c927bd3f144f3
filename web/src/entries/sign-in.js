import { initSignIn } from "../account/sign-in-dom.js";

initSignIn();
