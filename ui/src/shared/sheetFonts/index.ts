import './sheetFonts.css';

/** The class of a sheet that goes to paper: it sets the typeface the interface ships for printing. */
export const PRINTED_SHEET = 'printed-sheet';
