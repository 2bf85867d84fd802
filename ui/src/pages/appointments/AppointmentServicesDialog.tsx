import { formatClockTime } from '../../lib/clockTime';
import { quantityWithUnit, unitWord } from '../../lib/labels';
import { formatDate } from '../../lib/dates';
import { useRef, useState } from 'react';
import {
  addServiceToAppointment,
  appointmentServices,
  clearPlannedMaterials,
  plannedMaterials,
  removePlannedMaterial,
  removeServiceFromAppointment,
  serviceLineConflicts,
  type AppointmentService,
  type PlannedMaterialView,
} from '../../api/appointmentServices';
import type { Appointment } from '../../api/appointments';
import { listServices } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { serviceLineNoticeItems } from '../../lib/duplicateNotice';
import { formatMoney } from '../../lib/moneyFormat';
import { formatNumberText, readNumber, typedNumber } from '../../lib/numbers';
import { formatQuantity } from '../../lib/quantity';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { NumberInput } from '../../shared/NumberInput';
import { SetAsideNotice } from '../../shared/SetAsideNotice';
import { fieldsReadable } from '../../shared/typedField';
import { usePageData } from '../../shared/usePageData';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useToast } from '../../shell/providers/ToastProvider';

export interface ServicesDialogData {
  appointment: Appointment;
  lines: AppointmentService[];
  planned: PlannedMaterialView[];
}

/** What the dialog opens with: the lines, then the planned materials. Either failing keeps it closed. */
export async function loadServicesDialog(appointment: Appointment): Promise<ServicesDialogData> {
  const lines = await appointmentServices(appointment.id);
  const planned = await plannedMaterials(appointment.id);
  return { appointment, lines, planned };
}

/** The dialog is offered for visits still to happen. */
export function servicesEditable(status: string | null | undefined): boolean {
  return status === 'scheduled' || status === 'confirmed';
}

/** Services appearing in more than one line: their materials are reserved once per line. */
export function repeatedServices(lines: readonly AppointmentService[]): Set<string> {
  const seen = new Set<string>();
  const repeated = new Set<string>();
  for (const l of lines) (seen.has(l.service_id) ? repeated : seen).add(l.service_id);
  return repeated;
}

export interface AppointmentServicesDialogProps {
  opened: ServicesDialogData;
  patientName: string;
  onClose: () => void;
  onError: (e: unknown) => void;
}

/** The priced services of a visit and the stock planned for it, with their edits. */
export function AppointmentServicesDialog({ opened, patientName, onClose, onError }: AppointmentServicesDialogProps) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const appointmentId = opened.appointment.id;
  const [lines, setLines] = useState(opened.lines);
  const [planned, setPlanned] = useState(opened.planned);
  const [serviceId, setServiceId] = useState('');
  const [fee, setFee] = useState('0');
  const [adding, setAdding] = useState(false);
  const [releasing, setReleasing] = useState(false);
  const [stranded, setStranded] = useState(false);
  const conflicts = usePageData(() => serviceLineConflicts(appointmentId), `service-line-conflicts\n${appointmentId}`);
  const catalogue = usePageData(() => listServices(), 'services-for-lines');
  const money = (v: number) => formatMoney(v, language);
  const active = (catalogue.data ?? []).filter((s) => s.is_active !== 0);
  const [feeError, setFeeError] = useState<string | null>(null);
  // The fee as typed, when it reads as a number above 0 (anything else counts as 0).
  const feeRead = readNumber(fee, language);
  const feeAboveZero = feeRead.kind === 'number' && feeRead.value > 0;
  const addForm = useRef<HTMLDivElement>(null);
  const repeated = repeatedServices(lines);
  const total = lines.reduce((sum, l) => sum + (Number.isFinite(l.service_fee) ? l.service_fee : 0), 0);

  const readLines = async () => setLines(await appointmentServices(appointmentId));
  const readPlanned = async () => setPlanned(await plannedMaterials(appointmentId));

  const choose = (id: string) => {
    setServiceId(id);
    const s = active.find((x) => x.id === id);
    if (s) setFee(formatNumberText(s.base_price, language));
    setFeeError(null);
  };

  const add = async () => {
    if (adding || serviceId === '' || !fieldsReadable(addForm.current)) return;
    const feeValue = typedNumber(fee, language);
    if (feeValue === null || !(feeValue > 0)) return setFeeError(t('billing.paymentAmountRequired'));
    setAdding(true);
    try {
      await addServiceToAppointment(appointmentId, serviceId, feeValue);
      // Cleared before the read-back, so a service chosen while the lines are read is kept.
      setServiceId('');
      setFee('0');
      await readLines();
      await readPlanned();
      conflicts.reload();
      toast.success(t('common.success'), t('appointments.serviceAdded'));
    } catch (e) {
      onError(e);
    } finally {
      setAdding(false);
    }
  };

  const removeLine = async (line: AppointmentService) => {
    try {
      const removal = await removeServiceFromAppointment(line.id);
      await readLines();
      conflicts.reload();
      toast.success(t('common.success'), t('appointments.serviceRemoved'));
      const left = await plannedMaterials(appointmentId);
      setPlanned(left);
      if (removal.provenance_rows === 0 && left.length > 0) setStranded(true);
    } catch (e) {
      onError(e);
    }
  };

  const clearAll = async () => {
    if (releasing) return;
    setReleasing(true);
    try {
      await clearPlannedMaterials(appointmentId);
      setStranded(false);
      toast.success(t('common.success'), t('appointments.plannedCleared'));
      await readPlanned();
    } catch (e) {
      onError(e);
    } finally {
      setReleasing(false);
    }
  };

  const release = (m: PlannedMaterialView) => {
    if (releasing) return;
    confirm({
      title: t('appointments.removePlannedTitle'),
      message: fill(t('appointments.removePlannedConfirm'), { qty: formatQuantity(m.quantity_planned), unit: unitWord(t, m.quantity_planned, m.item_unit), name: m.item_name }),
      variant: 'danger',
      confirmText: t('appointments.remove'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        setReleasing(true);
        try {
          await removePlannedMaterial(m.id);
          await readPlanned();
          toast.success(t('common.success'), t('appointments.plannedRemoved'));
        } catch (e) {
          onError(e);
        } finally {
          setReleasing(false);
        }
      },
    });
  };

  const report = conflicts.data;
  const noticeItems = report ? serviceLineNoticeItems(report, t, money, language) : [];
  const toReview = (report?.invoices_to_review ?? []).length > 0;

  return (
    <>
      <Dialog
        title={`${t('appointments.manageServices')} - ${patientName}`}
        description={`${formatDate(opened.appointment.date, language)} ${t('appointments.at')} ${formatClockTime(opened.appointment.start_time, t)}`}
        size="wide"
        onClose={onClose}
        className="appointment-services-dialog"
        actions={
          <Button variant="primary" onClick={onClose}>
            {t('appointments.done')}
          </Button>
        }
      >
        <h3>{t('appointments.currentServices')}</h3>
        {conflicts.error !== null ? (
          <LoadFailedBanner message={t('appointments.duplicateServiceNotice.loadFailed')} onRetry={conflicts.reload} />
        ) : noticeItems.length > 0 ? (
          <SetAsideNotice
            title={t('appointments.duplicateServiceNotice.title')}
            message={t('appointments.duplicateServiceNotice.body')}
            items={noticeItems}
            {...(toReview ? {} : { action: t('appointments.duplicateServiceNotice.advice') })}
          />
        ) : null}
        {lines.length === 0 ? (
          <p className="muted">{t('appointments.noServicesAdded')}</p>
        ) : (
          <>
            <ul className="appointment-service-lines" data-testid="service-lines">
              {lines.map((l) => (
                <li key={l.id}>
                  <span>
                    <strong>{l.service_name}</strong>
                    {repeated.has(l.service_id) ? (
                      <span className="appointment-service-repeated" title={t('appointments.serviceLines.attachedTwice')} aria-label={t('appointments.serviceLines.attachedTwice')}>
                        *
                      </span>
                    ) : null}
                  </span>
                  <span>
                    {t('appointments.fee')}: {money(l.service_fee)}
                  </span>
                  <Button size="sm" variant="destructive" aria-label={`${t('appointments.remove')}: ${l.service_name}`} onClick={() => void removeLine(l)}>
                    {t('appointments.remove')}
                  </Button>
                </li>
              ))}
            </ul>
            <p className="appointment-service-total" data-testid="service-total">
              <strong>{t('appointments.totalServiceFees')}</strong>: {money(total)}
            </p>
          </>
        )}

        <h3>{t('appointments.addService')}</h3>
        <div className="appointment-service-form" ref={addForm}>
          <Field label={t('appointments.selectService')}>
            {(c) => (
              <select {...c} value={serviceId} onChange={(e) => choose(e.target.value)}>
                <option value="">{t('appointments.selectServiceOption')}</option>
                {active.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name} - ${formatNumberText(s.base_price, language)}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label={t('appointments.serviceFee')} error={feeError}>
            {(c) => (
              <NumberInput
                {...c}
                value={fee}
                onChange={(v) => {
                  setFee(v);
                  setFeeError(null);
                }}
                min={0}
                placeholder="0.00"
              />
            )}
          </Field>
          <Button variant="primary" onClick={() => void add()} disabled={adding || serviceId === '' || !feeAboveZero}>
            {t('appointments.addServiceButton')}
          </Button>
        </div>

        {planned.length > 0 ? (
          <>
            <h3>{t('appointments.plannedMaterials')}</h3>
            <ul className="appointment-planned-materials" data-testid="planned-materials">
              {planned.map((m) => (
                <li key={m.id}>
                  <span>
                    <strong>{m.item_name}</strong> {quantityWithUnit(t, formatQuantity(m.quantity_planned), m.quantity_planned, m.item_unit)} - {money(m.line_cost)}
                  </span>
                  <Button size="sm" variant="destructive" disabled={releasing} aria-label={`${t('appointments.remove')}: ${m.item_name}`} onClick={() => release(m)}>
                    {t('appointments.remove')}
                  </Button>
                </li>
              ))}
            </ul>
          </>
        ) : null}

        <p className="muted">
          <strong>{t('appointments.manageNoteLabel')}</strong> {t('appointments.manageNote')}
        </p>
      </Dialog>

      {stranded ? (
        <Dialog
          title={t('appointments.plannedStrandedTitle')}
          role="alertdialog"
          tone="warning"
          size="narrow"
          onClose={() => setStranded(false)}
          actions={
            <>
              <Button onClick={() => setStranded(false)} disabled={releasing}>
                {t('appointments.keepPlanned')}
              </Button>
              <Button variant="destructive" onClick={() => void clearAll()} busyText={releasing ? t('appointments.clearPlanned') : null}>
                {t('appointments.clearPlanned')}
              </Button>
            </>
          }
        >
          <p>{t('appointments.plannedStrandedBody')}</p>
          <p>{fill(t('appointments.plannedStrandedCount'), { count: planned.length })}</p>
        </Dialog>
      ) : null}
    </>
  );
}
