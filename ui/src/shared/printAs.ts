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
  window.print();
}
