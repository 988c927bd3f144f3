// Settings of the build (CMake cache options, passed by build.mjs as __TOVIK_SETTINGS__). Unbundled code
// (node:test) sees the defaults, which match the CMake defaults.
/* global __TOVIK_SETTINGS__ */
const given = typeof __TOVIK_SETTINGS__ === "object" && __TOVIK_SETTINGS__ !== null ? __TOVIK_SETTINGS__ : {};

// The account service's base address, its publishable key and the account portal's address.
export const ACCOUNT_API = given.accountApi ?? "https://account.tovik-label.invalid";
export const ACCOUNT_KEY = given.accountKey ?? "";
export const ACCOUNT_PORTAL = given.accountPortal ?? "https://account.tovik-label.invalid/";
// The product's web address, drawn in every label's footer.
export const WEB_ADDRESS = given.webAddress ?? "Tovik Label";
