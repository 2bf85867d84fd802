const DECIMAL_UNITS = new Set([
  'g', 'gram', 'grams', 'gramo', 'gramos',
  'kg', 'kilogram', 'kilograms', 'kilo', 'kilos', 'kilogramo', 'kilogramos',
  'mg', 'milligram', 'milligrams', 'miligramo', 'miligramos',
  'mcg', 'microgram', 'micrograms', 'microgramo', 'microgramos', 'ug',
  'ml', 'milliliter', 'milliliters', 'mililitro', 'mililitros',
  'l', 'liter', 'liters', 'litro', 'litros',
  'oz', 'ounce', 'ounces', 'onza', 'onzas',
  'lb', 'pound', 'pounds', 'libra', 'libras',
  'cm', 'centimeter', 'centimeters', 'centimetro', 'centimetros',
  'mm', 'millimeter', 'millimeters', 'milimetro', 'milimetros',
  'm', 'meter', 'meters', 'metro', 'metros',
]);

/** Units measured in fractions (weights, volumes, lengths) rather than counted pieces. */
export function isDecimalUnit(unit: string | null | undefined): boolean {
  if (typeof unit !== 'string') return false;
  return DECIMAL_UNITS.has(unit.trim().toLowerCase());
}

/** A typed quantity: whole numbers for counted units. */
export function normaliseTypedQuantity(value: number, unit: string | null | undefined): number {
  return isDecimalUnit(unit) ? value : Math.floor(value);
}

export function formatQuantity(value: number | null | undefined): string {
  if (value === null || value === undefined || Number.isNaN(value)) return '0';
  if (Number.isInteger(value)) return String(value);
  return value.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
}
