// A face still loading when the page is printed goes to paper in another font, or not at all (the
// sheets' faces hide their text until they load), so printing waits for the page's fonts.
function whenFontsLoaded(then: () => void): void {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
  if (!fonts || fonts.status === 'loaded') {
    then();
    return;
  }
  void fonts.ready.then(then, then);
}

/** Opens the print dialog for the page as it is, once its fonts have loaded. */
export function printPage(): void {
  whenFontsLoaded(() => window.print());
}

/**
 * Opens the print dialog with `title` as the document title, which the dialog proposes as the PDF's file
 * name; the previous title comes back once printing ends (or after 30 s, should the end never be signalled).
 */
export function printAs(title: string): void {
  const old = document.title;
  document.title = title;
  let restored = false;
  const restore = () => {
    if (restored) return;
    restored = true;
    document.title = old;
    window.removeEventListener('afterprint', restore);
  };
  window.addEventListener('afterprint', restore);
  setTimeout(restore, 30_000);
  printPage();
}
