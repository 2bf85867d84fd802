import { useState } from 'react';
import { addPlannedMaterial, addServiceToAppointment } from '../../api/appointmentServices';
import { listServices, materialChoices } from '../../api/services';
import { listPlanTemplates } from '../../api/treatmentPlans';
import type { Language } from '../../i18n/catalogue';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { formatMoney } from '../../lib/moneyFormat';
import { formatNumberText, parseNumberText, typedNumber, typedNumberOr } from '../../lib/numbers';
import { quantityWithUnit, unitWord } from '../../lib/labels';
import { formatQuantity, isDecimalUnit, normaliseTypedQuantity } from '../../lib/quantity';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { usePageData } from '../../shared/usePageData';
import type { Service } from '../../shell/generated/commands';
import { useToast } from '../../shell/providers/ToastProvider';
import { QuickServiceDialog } from './QuickServiceDialog';

/** What a new booking carries beside the appointment itself. */
export interface BookingExtrasValue {
  templateId: string;
  lines: Array<{ service_id: string; service_name: string; fee: string }>;
  materials: Array<{ key: number; item_id: string; quantity: string }>;
}

export const EMPTY_EXTRAS: BookingExtrasValue = { templateId: '', lines: [], materials: [] };

/** The planned rows summed per item, in first-seen order; rows without an item or a positive quantity are left out. */
export function plannedMaterialsToReserve(rows: ReadonlyArray<{ item_id: string; quantity: number }>): Array<{ item_id: string; quantity: number }> {
  const totals = new Map<string, number>();
  for (const r of rows) {
    if (r.item_id === '' || !(r.quantity > 0)) continue;
    totals.set(r.item_id, (totals.get(r.item_id) ?? 0) + r.quantity);
  }
  return [...totals].map(([item_id, quantity]) => ({ item_id, quantity }));
}

/** Which steps after the booking itself are done, so that pressing "Add" again resumes instead of booking twice. */
export interface BookingProgress {
  linesAdded: Set<string>;
  itemsPlanned: Set<string>;
}

/**
 * Adds the booking's service lines and planned materials to its first appointment, skipping what is
 * done. An empty fee is none; a material row without a quantity plans nothing. The booking form has
 * refused text that is no number before this runs.
 */
export async function finishBooking(appointmentId: string, extras: BookingExtrasValue, language: Language, progress: BookingProgress) {
  for (const line of extras.lines) {
    if (progress.linesAdded.has(line.service_id)) continue;
    await addServiceToAppointment(appointmentId, line.service_id, typedNumberOr(line.fee, language, 0));
    progress.linesAdded.add(line.service_id);
  }
  const rows = extras.materials.flatMap((m) => {
    const quantity = typedNumber(m.quantity, language);
    return quantity === null ? [] : [{ item_id: m.item_id, quantity }];
  });
  for (const { item_id, quantity } of plannedMaterialsToReserve(rows)) {
    if (progress.itemsPlanned.has(item_id)) continue;
    await addPlannedMaterial(appointmentId, item_id, quantity);
    progress.itemsPlanned.add(item_id);
  }
}

interface Props {
  value: BookingExtrasValue;
  onChange: (next: BookingExtrasValue) => void;
}

/** The treatment plan, the priced services and the stock a new booking plans. */
export function BookingExtras({ value, onChange }: Props) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const templates = usePageData(() => listPlanTemplates(false), 'booking-plan-templates');
  const services = usePageData(() => listServices(), 'booking-services');
  const items = usePageData(() => materialChoices(), 'booking-items');
  const [choice, setChoice] = useState('');
  const [quickService, setQuickService] = useState(false);
  const [nextKey, setNextKey] = useState(1);
  const money = (v: number) => formatMoney(v, language);
  const activeServices = (services.data ?? []).filter((s) => s.is_active !== 0);
  const activeItems = (items.data ?? []).filter((i) => i.is_active !== 0);
  const free = (id: string) => {
    const i = (items.data ?? []).find((x) => x.id === id);
    return i ? Math.max(0, i.quantity_in_stock - (i.reserved_quantity ?? 0)) : null;
  };
  const template = (templates.data ?? []).find((x) => x.id === value.templateId);
  const short = (template?.materials ?? []).filter((m) => m.available_stock !== null && m.available_stock < m.planned_quantity);
  // What can be read so far; the form refuses to book while a fee cannot be.
  const total = value.lines.reduce((sum, l) => {
    const fee = parseNumberText(l.fee, language);
    return fee === null ? sum : sum + Math.max(0, fee);
  }, 0);

  const addService = (s: Pick<Service, 'id' | 'name' | 'base_price'>) => {
    if (value.lines.some((l) => l.service_id === s.id)) {
      toast.error(t('common.error'), t('appointments.serviceAlreadyAdded'));
      return;
    }
    onChange({ ...value, lines: [...value.lines, { service_id: s.id, service_name: s.name, fee: formatNumberText(s.base_price ?? 0, language) }] });
    setChoice('');
  };
  const addLine = () => {
    const s = activeServices.find((x) => x.id === choice);
    if (s) addService(s);
  };
  // A service created here joins the lines (unless it is there already) once the list holds it.
  const created = (s: Service) => {
    setQuickService(false);
    services.reload();
    if (value.lines.some((l) => l.service_id === s.id)) setChoice('');
    else addService(s);
  };
  const setLine = (i: number, fee: string) => onChange({ ...value, lines: value.lines.map((l, j) => (j === i ? { ...l, fee } : l)) });
  const setMaterial = (key: number, patch: Partial<{ item_id: string; quantity: string }>) =>
    onChange({ ...value, materials: value.materials.map((m) => (m.key === key ? { ...m, ...patch } : m)) });
  const unitOf = (id: string) => (items.data ?? []).find((x) => x.id === id)?.unit ?? '';

  return (
    <div className="booking-extras">
      {(templates.data ?? []).length > 0 ? (
        <>
          <Field label={`${t('appointments.treatmentPlanTemplate')} ${t('appointments.booking.optional')}`}>
            {(c) => (
              <select {...c} value={value.templateId} onChange={(e) => onChange({ ...value, templateId: e.target.value })}>
                <option value="">{t('appointments.noTreatmentPlan')}</option>
                {templates.data!.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                    {p.expected_sessions > 1 ? ` ${fill(t('appointments.booking.sessions'), { count: p.expected_sessions })}` : ''}
                  </option>
                ))}
              </select>
            )}
          </Field>
          {template && template.materials.length > 0 ? (
            <div className="booking-template-materials" data-testid="template-materials">
              <strong>{t('appointments.treatmentPlanMaterials')}</strong>
              <ul>
                {template.materials.map((m) => {
                  const lacking = m.available_stock !== null && m.available_stock < m.planned_quantity;
                  return (
                    <li key={m.id} className={lacking ? 'is-short' : undefined}>
                      {m.item_name ?? ''}: {quantityWithUnit(t, formatQuantity(m.planned_quantity), m.planned_quantity, m.item_unit)}
                      {lacking ? ` ${fill(t('appointments.booking.insufficientAvailable'), { available: formatQuantity(m.available_stock) })}` : ''}
                    </li>
                  );
                })}
              </ul>
              {short.length > 0 ? <p className="is-short">{t('appointments.insufficientMaterials')}</p> : null}
            </div>
          ) : null}
        </>
      ) : null}

      <div className="booking-add-service">
        <Field label={t('appointments.addService')}>
          {(c) => (
            <select {...c} value={choice} onChange={(e) => setChoice(e.target.value)}>
              <option value="">{t('appointments.selectServiceOption')}</option>
              {activeServices.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name} - ${formatNumberText(s.base_price, language)}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Button type="button" onClick={addLine} disabled={choice === ''}>
          {t('appointments.booking.addLine')}
        </Button>
        <Button type="button" onClick={() => setQuickService(true)}>
          {t('appointments.quickNewService')}
        </Button>
      </div>
      {quickService ? <QuickServiceDialog onClose={() => setQuickService(false)} onCreated={created} /> : null}
      {value.lines.length > 0 ? (
        <div className="booking-lines" data-testid="booking-lines">
          <strong>{t('appointments.selectedServices')}</strong>
          <ul>
            {value.lines.map((l, i) => (
              <li key={l.service_id}>
                <span>{l.service_name}</span>
                <Field label={`${t('appointments.fee')}: ${l.service_name}`} labelHidden>
                  {(c) => <NumberInput {...c} value={l.fee} onChange={(v) => setLine(i, v)} min={0} />}
                </Field>
                <Button type="button" size="sm" variant="destructive" aria-label={`${t('appointments.remove')}: ${l.service_name}`} onClick={() => onChange({ ...value, lines: value.lines.filter((_, j) => j !== i) })}>
                  {t('appointments.remove')}
                </Button>
              </li>
            ))}
          </ul>
          <p>
            <strong>{t('appointments.totalServiceFees')}</strong>: {money(total)}
          </p>
        </div>
      ) : null}

      <div className="booking-materials">
        <strong>{t('appointments.plannedMaterials')}</strong>
        {value.materials.length === 0 ? <p className="muted">{t('appointments.noMaterialsPlanned')}</p> : null}
        <ul>
          {value.materials.map((m) => (
            <li key={m.key}>
              <Field label={t('appointments.selectItem')} labelHidden>
                {(c) => (
                  <select {...c} value={m.item_id} onChange={(e) => setMaterial(m.key, { item_id: e.target.value })}>
                    <option value="">{t('appointments.selectItem')}</option>
                    {activeItems.map((i) => (
                      <option key={i.id} value={i.id}>
                        {fill(t('appointments.booking.itemOption'), { name: i.name, available: formatQuantity(free(i.id)), unit: unitWord(t, free(i.id) ?? 0, i.unit) })}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
              <Field label={t('appointments.booking.quantity')} labelHidden>
                {(c) => (
                  <NumberInput
                    {...c}
                    value={m.quantity}
                    step={isDecimalUnit(unitOf(m.item_id)) ? 0.01 : 1}
                    min={0}
                    onChange={(v) => setMaterial(m.key, { quantity: v })}
                    onBlur={() => {
                      const n = parseNumberText(m.quantity, language);
                      if (n !== null) setMaterial(m.key, { quantity: formatNumberText(normaliseTypedQuantity(n, unitOf(m.item_id)), language) });
                    }}
                  />
                )}
              </Field>
              <Button type="button" size="sm" variant="destructive" aria-label={t('appointments.removeMaterial')} onClick={() => onChange({ ...value, materials: value.materials.filter((x) => x.key !== m.key) })}>
                {t('appointments.remove')}
              </Button>
            </li>
          ))}
        </ul>
        <Button
          type="button"
          size="sm"
          onClick={() => {
            onChange({ ...value, materials: [...value.materials, { key: nextKey, item_id: '', quantity: '1' }] });
            setNextKey(nextKey + 1);
          }}
        >
          {t('appointments.addMaterial')}
        </Button>
      </div>
    </div>
  );
}
