// The visible part of a logo: near-white and near-transparent pixels are background.

export const isVisiblePixel = (r, g, b, a) => a > 30 && Math.min(r, g, b) < 225;

// [left, top, width, height] of the smallest rectangle holding every visible pixel of RGBA data, or null.
export function visibleBounds(rgba, width, height) {
  let left = width;
  let right = -1;
  let top = -1;
  let bottom = -1;
  for (let y = 0; y < height; y += 1) {
    let row = y * width * 4;
    for (let x = 0; x < width; x += 1, row += 4) {
      if (!isVisiblePixel(rgba[row], rgba[row + 1], rgba[row + 2], rgba[row + 3])) continue;
      if (top < 0) top = y;
      bottom = y;
      if (x < left) left = x;
      if (x > right) right = x;
    }
  }
  return top < 0 ? null : [left, top, right - left + 1, bottom - top + 1];
}

// A logo past 16 megapixels counts as one that failed to decode: its pixels alone would take 64 MB.
export const MAX_LOGO_PIXELS = 16_000_000;
export const logoTooLarge = (width, height) => width * height > MAX_LOGO_PIXELS;

// One cache entry: the last logo asked for and the pending result for it. `decode(dataUrl)` resolves to
// {image, bounds}; any failure gives null, kept until another logo is asked for.
export function createLogoCache(decode) {
  let cachedLogo = "";
  let cachedResult = null;
  return function prepareLogo(next) {
    if (!next) {
      cachedLogo = "";
      cachedResult = null;
      return Promise.resolve(null);
    }
    if (next === cachedLogo && cachedResult) return cachedResult;
    cachedLogo = next;
    cachedResult = Promise.resolve()
      .then(() => decode(next))
      .catch(() => null);
    return cachedResult;
  };
}
