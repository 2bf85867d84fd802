import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { quantityWithUnit } from '../../lib/labels';
import { createPortal } from 'react-dom';
import { getAppointment, listMirroredMembers } from '../../api/appointments';
import { getPatient } from '../../api/patients';
import { getBranding, getMemberSpecialty } from '../../api/practice';
import { getPrescriptionTemplate, getStaffMember, listVisitPrescriptions } from '../../api/visitPlans';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/catalogue';
import { contrastTextColor } from '../../lib/colours';
import { formatNumberText } from '../../lib/numbers';
import { Button } from '../../shared/Button';
import { pushModal } from '../../shared/modalStack';
import { printAs, printPage } from '../../shared/printAs';
import { PRINTED_SHEET } from '../../shared/sheetFonts';
import type { Appointment, AppointmentPrescription, Branding, Patient, PrescriptionTemplateDetail } from '../../shell/generated/commands';
import { ageInYears, prescriberFromMember, prescriberFromStaff, prescriptionPdfTitle, printedMedications, specialtyText, type Prescriber } from './prescriptionView';
import './prescription.css';

interface Loaded {
  rx: AppointmentPrescription;
  appointment: Appointment;
  branding: Branding | null;
  template: PrescriptionTemplateDetail;
  patient: Patient;
  prescriber: Prescriber | null;
}

const DEFAULT_PRIMARY = '#2563eb';

/** The mark standing in for a practice without a logo: its initial, as on its invoices. */
function practiceInitial(name: string | null | undefined): string {
  return ((name ?? '').trim()[0] ?? 'P').toUpperCase();
}

/** A stop the page explains itself: the text's catalogue key. */
class Stop extends Error {}

/** The warning triangle that marks the allergies, drawn so that it prints the same everywhere. */
function WarningMark() {
  return (
    <svg className="rx-warning-mark" viewBox="0 0 24 24" width="1em" height="1em" aria-hidden="true" focusable="false">
      <path d="M12 3 22 20H2z" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round" />
      <path d="M12 10v4.5M12 17v.5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

/** The appointment's assigned member: from the staff register, else as a mirrored member of the organization. */
async function findPrescriber(staffId: string | null): Promise<Prescriber | null> {
  if (!staffId) return null;
  const staff = await getStaffMember(staffId).catch(() => null);
  if (staff) return prescriberFromStaff(staff);
  try {
    const member = (await listMirroredMembers()).find((m) => m.qv_user_id === staffId);
    if (!member) return null;
    const spec = await getMemberSpecialty(staffId).catch(() => null);
    return prescriberFromMember(member, spec);
  } catch {
    return null;
  }
}

/** An issued prescription as printed: a full-window preview whose sheet alone goes to the printer. */
export function PrescriptionPreview({ appointmentId, prescriptionId, onClose }: { appointmentId: string; prescriptionId: string; onClose: () => void }) {
  const { t, language } = useLanguage();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [problem, setProblem] = useState<{ key?: string; text?: string } | null>(null);
  const screenRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    let gone = false;
    (async () => {
      const [list, branding, appointment] = await Promise.all([listVisitPrescriptions(appointmentId), getBranding(), getAppointment(appointmentId)]);
      if (!appointment) throw new Stop('prescription.appointmentMissing');
      const rx = list.find((r) => r.id === prescriptionId);
      if (!rx) throw new Stop('prescription.notFound');
      const [template, patient] = await Promise.all([getPrescriptionTemplate(rx.template_id), getPatient(appointment.patient_id)]);
      if (!template) throw new Stop('prescription.templateMissing');
      if (!patient) throw new Stop('prescription.patientMissing');
      const prescriber = await findPrescriber(appointment.staff_id);
      if (!gone) setLoaded({ rx, appointment, branding: branding as Branding | null, template, patient, prescriber });
    })().catch((e: unknown) => !gone && setProblem(e instanceof Stop ? { key: e.message } : { text: e instanceof Error ? e.message : String(e) }));
    return () => {
      gone = true;
    };
  }, [appointmentId, prescriptionId]);

  // While it is open only the sheet prints; Escape and Tab belong to the preview.
  useLayoutEffect(() => {
    document.body.classList.add('printing-prescription');
    const previous = document.activeElement as HTMLElement | null;
    const remove = pushModal({ element: () => screenRef.current, onEscape: () => closeRef.current() });
    screenRef.current?.focus();
    return () => {
      remove();
      document.body.classList.remove('printing-prescription');
      if (previous && document.contains(previous)) previous.focus();
    };
  }, []);

  const exportPdf = () => {
    if (!loaded) return;
    printAs(prescriptionPdfTitle(loaded.template.name, loaded.patient.first_name, loaded.patient.last_name, loaded.rx.issued_at || loaded.appointment.date, t('prescription.fileWord')));
  };

  const longDate = (d: string | null) => {
    const [y, m, day] = (d ?? '').slice(0, 10).split('-').map(Number);
    if (!y || !m || !day) return d ?? '';
    return new Intl.DateTimeFormat(localeOf(language), { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(y, m - 1, day));
  };

  let content;
  if (problem || !loaded) {
    content = problem ? (
      <div className="rx-print-failed" role="alert">
        <p>{t('prescription.loadFailed')}</p>
        <p className="muted">{problem.key ? t(problem.key) : problem.text}</p>
        <Button onClick={onClose}>{t('prescription.close')}</Button>
      </div>
    ) : (
      <p>{t('prescription.loading')}</p>
    );
  } else {
    const { rx, appointment, branding, template, patient, prescriber } = loaded;
    const primary = branding?.primary_color?.trim() || DEFAULT_PRIMARY;
    const issued = rx.issued_at || appointment.date;
    const place = [branding?.city, branding?.state, branding?.postal_code].filter((s) => s && s.trim()).join(', ');
    const age = ageInYears(patient.date_of_birth, new Date());
    const medications = printedMedications(template.items, rx);
    const specialty = specialtyText(prescriber?.specialty ?? null, (id) => t(`specialty.${id}`, id));
    const gender = patient.gender ? t(`patients.${patient.gender.toLowerCase()}`, patient.gender) : null;
    const line = (label: string, value: string | null | undefined) =>
      value && value.trim() ? (
        <p>
          <span className="rx-label">{label}:</span> {value}
        </p>
      ) : null;
    content = (
      <>
        <div className="rx-warnings">
          {!prescriber ? <p className="notice notice-warning">{t('prescription.noPrescriberWarning')}</p> : null}
          {prescriber && !prescriber.license ? <p className="notice notice-warning">{t('prescription.noLicenseWarning')}</p> : null}
          {template.items.length === 0 ? <p className="notice notice-warning">{t('prescription.noMedicationsWarning')}</p> : null}
        </div>
        <article className={`rx-sheet ${PRINTED_SHEET}`} style={{ ['--rx-primary' as string]: primary }}>
          <header className="rx-head">
            {branding?.logo_path ? (
              <img className="rx-logo" src={branding.logo_path} alt="" />
            ) : (
              <span className="rx-logo rx-mark" style={{ background: primary, color: contrastTextColor(primary) }}>
                {practiceInitial(branding?.practice_name)}
              </span>
            )}
            <div className="rx-practice">
              {branding?.practice_name?.trim() ? <h1>{branding.practice_name.trim()}</h1> : null}
              {[branding?.tagline, branding?.address, place, branding?.country, branding?.phone, branding?.email, branding?.website]
                .filter((s): s is string => !!s && !!s.trim())
                .map((s, i) => (
                  <p key={i}>{s}</p>
                ))}
              {branding?.tax_id?.trim() ? (
                <p>
                  {t('prescription.taxId')}: {branding.tax_id}
                </p>
              ) : null}
            </div>
          </header>
          <div className="rx-title">
            <h2>
              <span aria-hidden="true">℞</span> {t('prescription.title')}
            </h2>
            <div className="rx-dates">
              <p>
                {t('prescription.issuedOn')}: {longDate(issued)}
              </p>
              <p>
                {t('prescription.appointment')}: {longDate(appointment.date)}
              </p>
            </div>
          </div>
          <section className="rx-section">
            <h3>{t('prescription.patientHeader')}</h3>
            <p className="rx-patient-name">{`${patient.first_name} ${patient.last_name}`.trim()}</p>
            {patient.date_of_birth ? (
              <p>
                <span className="rx-label">{t('prescription.dob')}:</span> {longDate(patient.date_of_birth)}
                {age !== null ? ` (${age} ${t('prescription.years')})` : ''}
              </p>
            ) : null}
            {gender ? <p>{gender}</p> : null}
            {patient.id_number?.trim() ? line(patient.id_type?.trim() || t('prescription.taxId'), patient.id_number) : null}
            {patient.address?.trim() ? <p>{patient.address}</p> : null}
            {patient.city?.trim() || patient.postal_code?.trim() ? <p>{[patient.city, patient.postal_code].filter((s) => s && s.trim()).join(', ')}</p> : null}
            {patient.phone?.trim() ? <p>{patient.phone}</p> : null}
          </section>
          {template.diagnosis?.trim() || patient.allergies?.trim() || rx.clinician_notes?.trim() ? (
            <section className="rx-section">
              <h3>{t('prescription.clinicalHeader')}</h3>
              {line(t('prescription.diagnosisLabel'), template.diagnosis)}
              {patient.allergies?.trim() ? (
                <p className="rx-allergies">
                  <span className="rx-label">
                    <WarningMark /> {t('prescription.allergiesLabel')}:
                  </span> {patient.allergies}
                </p>
              ) : null}
              {line(t('prescription.notesLabel'), rx.clinician_notes)}
            </section>
          ) : null}
          <section className="rx-section">
            <h3>{t('prescription.medicationsHeader')}</h3>
            <ol className="rx-medications">
              {medications.map((m) => (
                <li key={m.id}>
                  <p className="rx-med-name">
                    <strong>{m.name}</strong>
                    {m.external ? <span className="rx-badge">{t('prescription.externalPharmacy')}</span> : null}
                  </p>
                  {line(t('prescription.dosageLabel'), m.dosage)}
                  {line(t('prescription.frequencyLabel'), m.frequency)}
                  {line(t('prescription.durationLabel'), m.duration)}
                  {line(t('prescription.dispenseLabel'), quantityWithUnit(t, formatNumberText(m.quantity, language), m.quantity, m.unit))}
                  {m.refills > 0 ? line(t('prescription.refillsLabel'), String(m.refills)) : null}
                  {m.instructions ? <p className="rx-instructions">{m.instructions}</p> : null}
                </li>
              ))}
            </ol>
          </section>
          <footer className="rx-signature">
            <div className="rx-signature-line" />
            <p className="rx-label">{t('prescription.signatureLine')}</p>
            {prescriber ? (
              <p className="rx-prescriber">
                {prescriber.name}
                {specialty ? ` · ${specialty}` : ''}
              </p>
            ) : null}
            {prescriber?.license ? line(t('prescription.licenseNumber'), prescriber.license) : null}
            {line(t('prescription.dateLine'), longDate(issued))}
            {branding?.invoice_footer?.trim() ? <p className="rx-footer">{branding.invoice_footer}</p> : null}
          </footer>
        </article>
      </>
    );
  }

  return createPortal(
    <div ref={screenRef} className="rx-print-screen" role="dialog" aria-modal="true" aria-label={t('prescription.preview')} tabIndex={-1}>
      <div className="rx-print-bar">
        <Button onClick={onClose}>← {t('prescription.back')}</Button>
        <strong>{t('prescription.preview')}</strong>
        <Button onClick={exportPdf} disabled={!loaded} title={t('prescription.exportPdfTooltip')}>
          {t('prescription.exportPdf')}
        </Button>
        <Button variant="primary" disabled={!loaded} onClick={printPage}>
          {t('prescription.print')}
        </Button>
      </div>
      {content}
    </div>,
    document.body,
  );
}
