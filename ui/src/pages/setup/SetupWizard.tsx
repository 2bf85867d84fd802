import { useRef, useState, type FormEvent, type ReactNode } from 'react';
import { createSampleData, savePracticeProfile, setMemberSpecialty, saveBranding as storeBranding } from '../../api/practice';
import { pickFile } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { numberProblem, parseNumberText } from '../../lib/numbers';
import { contrastTextColor } from '../../lib/colours';
import { specialtiesFor } from '../../lib/specialties';
import { withTimeout } from '../../lib/retry';
import { SpecialtySelect } from '../../shared/SpecialtySelect';
import { useAuth } from '../../shell/auth/AuthProvider';
import { Button } from '../../shared/Button';
import { Field as KitField, type ControlProps } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { readPickedFile } from '../../shell/files';
import { useBranding, type Branding } from '../../shell/providers/BrandingProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { OFFERED_CURRENCIES } from '../settings/brandingForm';

export const LOGO_MAX_BYTES = 512_000;
export const LOGO_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'svg', 'gif'];
export const SAMPLE_DATA_LIMIT_MS = 60_000;
const PATIENT_ID_TYPES = ['RFC', 'CURP', 'VAT', 'EIN', 'SSN', 'Passport', 'National ID'];

/** The tax rate to save: a number from 0 to 100 typed in the language's form, else none. */
export function taxRateOf(text: string, language: 'en' | 'es' = 'en'): number | null {
  if (text.trim() === '') return null;
  const n = parseNumberText(text, language);
  if (n === null || n < 0 || n > 100) return null;
  return n;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

interface Form {
  practice_name: string;
  tagline: string;
  logo_path: string | null;
  primary_color: string;
  accent_color: string;
  email: string;
  phone: string;
  address: string;
  city: string;
  state: string;
  postal_code: string;
  country: string;
  website: string;
  tax_id: string;
  default_tax_name: string;
  default_tax_rate: string;
  default_patient_id_type: string;
  default_currency: string;
}

function Field({ label, children, hint, error }: { label: string; children: (control: ControlProps) => ReactNode; hint?: string; error?: string | null }) {
  return (
    <KitField label={label} hint={hint} error={error}>
      {children}
    </KitField>
  );
}

export function LogoField({ value, onChange }: { value: string | null; onChange: (v: string | null) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const choose = async () => {
    let picked: unknown;
    try {
      picked = await pickFile({ multiple: false, filters: [{ name: t('setup.logoFilterLabel'), extensions: LOGO_EXTENSIONS }] });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || !path) return;
    try {
      const file = await readPickedFile(path);
      if (file.byte_len > LOGO_MAX_BYTES) {
        toast.error(t('setup.logoTooLargeTitle'), t('setup.logoTooLargeBody'), 8_000);
        return;
      }
      onChange(`data:${file.mime || 'application/octet-stream'};base64,${file.base64}`);
    } catch (e) {
      console.error('[LogoUploadField] read failed', e);
      toast.error(t('setup.logoReadFailedTitle'), e instanceof Error ? e.message : String(e), 6_000);
    }
  };
  return (
    <div className="field" role="group" aria-labelledby="setup-logo-label">
      <span id="setup-logo-label" className="field-label">
        {t('setup.logo')}
      </span>
      <div className="logo-field">
        {value && <img src={value} alt={t('setup.logoPreviewAlt')} className="logo-preview" />}
        <Button onClick={choose}>{value ? t('setup.logoReplace') : t('setup.logoChoose')}</Button>
        {value && (
          <Button variant="ghost" onClick={() => onChange(null)}>
            {t('setup.logoRemove')}
          </Button>
        )}
      </div>
      <small className="field-hint">{t('setup.logoHint')}</small>
    </div>
  );
}

/** First-run set-up of a practice database: name and specialty, colours, contact and invoice details, sample data. */
export function SetupWizard({ onComplete }: { onComplete: () => void }) {
  const { t, language } = useLanguage();
  const [contactErrors, setContactErrors] = useState<{ email?: string; default_tax_rate?: string }>({});
  const auth = useAuth();
  const branding = useBranding();
  const toast = useToast();
  const [step, setStep] = useState(1);
  const [busy, setBusy] = useState(false);
  const [loadingSlowly, setLoadingSlowly] = useState(false);
  const [specialty, setSpecialty] = useState('general');
  const emailEdited = useRef(false);
  const [form, setForm] = useState<Form>({
    practice_name: '',
    tagline: '',
    logo_path: null,
    primary_color: '#2563eb',
    accent_color: '#06b6d4',
    email: '',
    phone: '',
    address: '',
    city: '',
    state: '',
    postal_code: '',
    country: '',
    website: '',
    tax_id: '',
    default_tax_name: '',
    default_tax_rate: '',
    default_patient_id_type: '',
    // The practice's money from the first invoice on: pesos for a practice set up in Spanish.
    default_currency: language === 'es' ? 'MXN' : 'USD',
  });
  const email = emailEdited.current ? form.email : form.email || auth.user?.email || '';
  const set = (field: keyof Form) => (value: string | null) => setForm((f) => ({ ...f, [field]: value }));
  const input = (field: keyof Form, placeholder?: string, type = 'text') => (control: ControlProps) => (
    <input
      {...control}
      type={type}
      value={field === 'email' ? email : (form[field] ?? '')}
      placeholder={placeholder}
      onChange={(e) => {
        if (field === 'email') emailEdited.current = true;
        set(field)(e.target.value);
      }}
    />
  );

  const saveSpecialty = async (e: FormEvent) => {
    e.preventDefault();
    if (!form.practice_name.trim() || busy) return;
    setBusy(true);
    const list = specialtiesFor(specialty);
    try {
      await savePracticeProfile({ specialties: list, toothNumbering: 'fdi' });
      if (auth.user) await setMemberSpecialty(auth.user.id, list);
    } catch {
      toast.warning(
        t('setup.specialtySaveFailedTitle'),
        t('setup.specialtySaveFailedBody'),
        8_000,
      );
    } finally {
      setBusy(false);
      setStep(2);
    }
  };

  const saveBranding = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    // Typed values meet the same rules as the fields' own checks.
    const problems = {
      email: email.trim() !== '' && !EMAIL.test(email.trim()) ? t('validation.emailFormat') : undefined,
      default_tax_rate: numberProblem(form.default_tax_rate, { min: 0, max: 100 }, t, language) ?? undefined,
    };
    setContactErrors(problems);
    if (problems.email || problems.default_tax_rate) return;
    setBusy(true);
    const b: Branding = {
      ...form,
      practice_name: form.practice_name.trim(),
      email: email.trim(),
      default_tax_rate: taxRateOf(form.default_tax_rate, language),
    };
    try {
      if (branding) await branding.saveBranding(b);
      else await storeBranding(b);
      setStep(4);
    } catch (err) {
      toast.error(t('setup.brandingSaveFailedTitle'), err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  const loadSamples = async () => {
    setBusy(true);
    // A load that takes longer than a moment says what it is doing.
    const slow = setTimeout(() => setLoadingSlowly(true), 1_000);
    try {
      await withTimeout(createSampleData(), SAMPLE_DATA_LIMIT_MS, 'Sample data seeding timed out after 60s');
    } catch {
      toast.warning(t('setup.sampleDataFailedTitle'), t('setup.sampleDataFailedBody'), 8_000);
    } finally {
      clearTimeout(slow);
      setLoadingSlowly(false);
      setBusy(false);
      onComplete();
    }
  };

  const previewName = form.practice_name.trim() || t('setup.yourPractice');
  const colour = (field: 'primary_color' | 'accent_color', label: string) => (
    <Field label={label}>
      {(control) => (
        <span className="colour-field">
          <input type="color" value={form[field]} onChange={(e) => set(field)(e.target.value)} aria-label={label} />
          <input {...control} type="text" value={form[field]} onChange={(e) => set(field)(e.target.value)} />
        </span>
      )}
    </Field>
  );

  return (
    <main className="centered-screen setup">
      <div className="card wizard">
        <header className="wizard-header">
          <h1>{t('setup.welcome')}</h1>
          <p className="muted">{t('setup.subtitle')}</p>
          <ol className="steps" aria-label={`${step} / 4`}>
            {[1, 2, 3, 4].map((n) => (
              <li key={n} className={n <= step ? 'done' : ''} aria-current={n === step ? 'step' : undefined} />
            ))}
          </ol>
        </header>

        {step === 1 && (
          <form className="form" onSubmit={saveSpecialty}>
            <h2>{t('setup.practiceInfo')}</h2>
            <Field label={t('setup.practiceName')}>
              {(control) => (
              <input
                {...control}
                autoFocus
                required
                value={form.practice_name}
                onChange={(e) => set('practice_name')(e.target.value)}
                placeholder={t('setup.practiceNamePlaceholder')}
              />
              )}
            </Field>
            <Field label={t('setup.tagline')}>{input('tagline', t('setup.taglinePlaceholder', ''))}</Field>
            <Field label={t('setup.practiceType')}>{(control) => <SpecialtySelect id={control.id} value={specialty} onChange={setSpecialty} />}</Field>
            <LogoField value={form.logo_path} onChange={set('logo_path')} />
            <div className="row end">
              <Button type="submit" variant="primary" disabled={!form.practice_name.trim() || busy}>
                {t('setup.continue')}
              </Button>
            </div>
          </form>
        )}

        {step === 2 && (
          <form
            className="form"
            onSubmit={(e) => {
              e.preventDefault();
              setStep(3);
            }}
          >
            <h2>{t('setup.brandColors')}</h2>
            <div className="field-row">
              {colour('primary_color', t('setup.primaryColor'))}
              {colour('accent_color', t('setup.accentColor'))}
            </div>
            <div className="field">
              <span className="field-label">{t('setup.preview')}</span>
              <div className="brand-preview" style={{ background: form.primary_color, color: contrastTextColor(form.primary_color) }}>
                {previewName}
              </div>
            </div>
            <div className="row between">
              <Button onClick={() => setStep(1)}>{t('setup.back')}</Button>
              <Button type="submit" variant="primary">
                {t('setup.continue')}
              </Button>
            </div>
          </form>
        )}

        {step === 3 && (
          <form className="form" onSubmit={saveBranding} noValidate>
            <h2>{t('setup.contactInfo')}</h2>
            <Field label={t('setup.email')} error={contactErrors.email}>
              {input('email', t('setup.emailPlaceholder', ''), 'email')}
            </Field>
            <Field label={t('setup.phone')}>{input('phone', t('setup.phonePlaceholder', ''), 'tel')}</Field>
            <Field label={t('setup.address')}>{input('address', t('setup.addressPlaceholder', ''))}</Field>
            <div className="field-row">
              <Field label={t('setup.city')}>{input('city', t('setup.cityPlaceholder', ''))}</Field>
              <Field label={t('setup.state')}>{input('state', t('setup.statePlaceholder', ''))}</Field>
            </div>
            <div className="field-row">
              <Field label={t('setup.postalCode')}>{input('postal_code', t('setup.postalCodePlaceholder', ''))}</Field>
              <Field label={t('setup.country')}>{input('country', t('setup.countryPlaceholder', ''))}</Field>
            </div>
            <div className="field-row">
              <Field label={t('setup.website')}>{input('website', t('setup.websitePlaceholder', ''))}</Field>
              <Field label={t('setup.taxId')}>{input('tax_id', t('setup.taxIdPlaceholder', ''))}</Field>
            </div>
            <fieldset className="subsection">
              <legend>{t('setup.invoiceDefaultsTitle')}</legend>
              <p className="muted small">{t('setup.invoiceDefaultsHint')}</p>
              <div className="field-row three">
                <Field label={t('setup.defaultTaxName')}>{input('default_tax_name', 'IVA')}</Field>
                <Field label={t('setup.defaultTaxRate')} error={contactErrors.default_tax_rate}>
                  {(control) => (
                    <NumberInput {...control} min={0} max={100} placeholder="16" value={form.default_tax_rate} onChange={(v) => set('default_tax_rate')(v)} />
                  )}
                </Field>
                <Field label={t('setup.defaultPatientIdType')}>
                  {(control) => (
                    <>
                      <input {...control} list="setup-id-types" placeholder="RFC" value={form.default_patient_id_type} onChange={(e) => set('default_patient_id_type')(e.target.value)} />
                      <datalist id="setup-id-types">
                        {PATIENT_ID_TYPES.map((v) => (
                          <option key={v} value={v} />
                        ))}
                      </datalist>
                    </>
                  )}
                </Field>
                <Field label={t('branding.defaultCurrency')}>
                  {(control) => (
                    <select {...control} value={form.default_currency} onChange={(e) => set('default_currency')(e.target.value)}>
                      {OFFERED_CURRENCIES.map((code) => (
                        <option key={code} value={code}>
                          {code}
                        </option>
                      ))}
                    </select>
                  )}
                </Field>
              </div>
            </fieldset>
            <p className="muted small">{t('setup.invoiceFieldsHint')}</p>
            <div className="row between">
              <Button onClick={() => setStep(2)}>{t('setup.back')}</Button>
              <Button type="submit" variant="primary" busyText={busy ? t('setup.settingUp') : null}>
                {t('setup.continue')}
              </Button>
            </div>
          </form>
        )}

        {step === 4 && (
          <section className="form">
            <h2>{t('setup.sampleData.title')}</h2>
            <p>{t('setup.sampleData.description')}</p>
            <p className="muted">{t('setup.sampleData.includes')}</p>
            <ul className="bullets">
              <li>{t('setup.sampleData.patients')}</li>
              <li>{t('setup.sampleData.appointments')}</li>
              <li>{t('setup.sampleData.services')}</li>
              <li>{t('setup.sampleData.inventory')}</li>
              <li>{t('setup.sampleData.treatmentPlans')}</li>
            </ul>
            {loadingSlowly ? (
              <div className="sample-progress" role="status">
                <progress aria-label={t('setup.sampleData.progress')} />
                <span>{t('setup.sampleData.progress')}</span>
              </div>
            ) : null}
            <div className="row between">
              <Button onClick={onComplete} disabled={busy}>
                {t('setup.sampleData.skip')}
              </Button>
              <Button variant="primary" onClick={loadSamples} busyText={busy ? t('setup.sampleData.loading') : null}>
                {t('setup.sampleData.load')}
              </Button>
            </div>
          </section>
        )}

        <footer className="muted small center">{t('setup.poweredBy')}</footer>
      </div>
    </main>
  );
}
