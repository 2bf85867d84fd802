import { fill, type TextLookup } from '../i18n/lookup';

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

/** The message for a field's first failing rule, in the interface language. */
export function validationText(field: Field, t: TextLookup): string {
  const v = field.validity;
  if (v.valueMissing) {
    return field.tagName === 'SELECT' ? t('validation.selectOption') : t('validation.required');
  }
  if (v.typeMismatch) {
    const type = (field as HTMLInputElement).type;
    if (type === 'email') return t('validation.emailFormat');
    if (type === 'url') return t('validation.urlFormat');
    return t('validation.invalidFormat');
  }
  const input = field as HTMLInputElement;
  if (v.rangeUnderflow) return fill(t('validation.minValue'), { n: input.min });
  if (v.rangeOverflow) return fill(t('validation.maxValue'), { n: input.max });
  if (v.tooShort) return fill(t('validation.minLength'), { n: input.minLength });
  if (v.tooLong) return fill(t('validation.maxLength'), { n: input.maxLength });
  if (v.stepMismatch) return t('validation.numberFormat');
  return t('validation.invalidFormat');
}

const isField = (el: EventTarget | null): el is Field =>
  el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement;

/** Replaces the browser's own validation texts on the whole document; returns the remover. */
export function installValidationTexts(t: () => TextLookup, doc: Document = document): () => void {
  const onInvalid = (ev: Event) => {
    if (isField(ev.target)) {
      ev.target.setCustomValidity('');
      ev.target.setCustomValidity(validationText(ev.target, t()));
    }
  };
  const onEdit = (ev: Event) => {
    if (isField(ev.target)) ev.target.setCustomValidity('');
  };
  doc.addEventListener('invalid', onInvalid, true);
  doc.addEventListener('input', onEdit, true);
  doc.addEventListener('change', onEdit, true);
  return () => {
    doc.removeEventListener('invalid', onInvalid, true);
    doc.removeEventListener('input', onEdit, true);
    doc.removeEventListener('change', onEdit, true);
  };
}
