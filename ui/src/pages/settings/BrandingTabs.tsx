import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { pickFolder } from '../../api/window';
import { Button } from '../../shared/Button';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { fieldsReadable } from '../../shared/typedField';
import { numberProblem } from '../../lib/numbers';
import { changedEntity, useSyncEvents } from '../../shared/usePageData';
import { COLOUR_PRESETS, DEFAULT_CARD_COLORS, useBranding, type Branding, type CardKey } from '../../shell/providers/BrandingProvider';
import { useOrganizations } from '../../shell/providers/OrganizationProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { LogoField } from '../setup/SetupWizard';
import { brandingPatch, formFromBranding, OFFERED_CURRENCIES, selectedPreset, type BrandingForm, type TextKey } from './brandingForm';
import { errorMessage as message } from '../../shared/errorMessage';

const BRANDING_TYPES: ReadonlySet<string> = new Set(['branding']);

const CARDS: Array<[CardKey, string]> = [
  ['patients', 'branding.patientsCard'],
  ['today', 'branding.todayCard'],
  ['week', 'branding.weekCard'],
  ['completed', 'branding.completedCard'],
  ['revenue', 'branding.revenueCard'],
  ['profit', 'branding.profitCard'],
];

export interface BrandingFormState {
  form: BrandingForm;
  previewing: boolean;
  saving: boolean;
  needsName: boolean;
  setText: (key: TextKey, value: string) => void;
  setColours: (patch: Partial<BrandingForm>) => void;
  cancelPreview: () => void;
  save: () => Promise<void>;
}

const TAX_RATE_LIMITS = { min: 0, max: 100 };

/** The form both tabs edit, kept by the page so that switching tabs loses nothing. */
export function useBrandingForm(): BrandingFormState {
  const { t, language } = useLanguage();
  const toast = useToast();
  const holder = useBranding();
  const { selectedOrg, renameOrganization } = useOrganizations();
  const stored = holder?.savedBranding;
  const [form, setForm] = useState<BrandingForm>(() => formFromBranding(stored ?? {}));
  const [previewing, setPreviewing] = useState(false);
  const [saving, setSaving] = useState(false);

  // A page opened before the start-up read finished (or after it failed) asks again; a replicated
  // change of the branding reloads it on every workstation showing the page.
  const loadOnce = useRef(false);
  useEffect(() => {
    if (loadOnce.current || !holder || holder.brandingLoaded) return;
    loadOnce.current = true;
    void holder.loadBranding();
  }, [holder]);
  useSyncEvents((payload) => {
    if (changedEntity(payload, BRANDING_TYPES)) void holder?.loadBranding();
  });

  // Seeded again whenever the stored branding is reloaded (after a save or a replicated change).
  useEffect(() => {
    if (stored) setForm(formFromBranding(stored));
    setPreviewing(false);
  }, [stored]);

  const setText = useCallback((key: TextKey, value: string) => setForm((f) => ({ ...f, [key]: value })), []);

  const setColours = useCallback(
    (patch: Partial<BrandingForm>) => {
      setForm((f) => {
        const next = { ...f, ...patch };
        holder?.previewColors({
          primary_color: next.primary_color,
          secondary_color: next.secondary_color,
          card_colors: next.card_colors,
          text_color_mode: next.text_color_mode,
          text_color: next.text_color,
        });
        return next;
      });
      setPreviewing(true);
    },
    [holder],
  );

  const cancelPreview = useCallback(() => {
    holder?.resetPreview();
    setForm(formFromBranding(holder?.savedBranding ?? {}));
    setPreviewing(false);
  }, [holder]);

  const save = useCallback(async () => {
    if (!holder || saving) return;
    if (!holder.brandingLoaded) {
      toast.error(t('common.error'), t('branding.saveBlockedNotLoaded'));
      return;
    }
    // The rate's field is on the other tab when the branding tab saves: its problem is told here too.
    const rateProblem = numberProblem(form.default_tax_rate, TAX_RATE_LIMITS, t, language);
    if (rateProblem) {
      fieldsReadable(document);
      toast.error(t('branding.defaultTaxRate'), rateProblem);
      return;
    }
    setSaving(true);
    try {
      let name = form.practice_name;
      if (selectedOrg) {
        name = selectedOrg.name;
        const wanted = form.practice_name.trim();
        if (wanted && wanted !== selectedOrg.name) {
          if (await renameOrganization(selectedOrg.id, wanted)) name = wanted;
          else toast.error(t('common.error'), t('branding.nameRenameFailedContinuing'));
        }
      }
      const patch = brandingPatch(formFromBranding(holder.savedBranding), form, name, language);
      await holder.saveBrandingFields(patch as Partial<Branding>);
      setPreviewing(false);
      toast.success(t('branding.saveSuccess'));
    } catch (e) {
      toast.error(t('branding.saveFailed'), message(e));
    } finally {
      setSaving(false);
    }
  }, [holder, saving, form, selectedOrg, renameOrganization, toast, t, language]);

  const needsName = !selectedOrg && !form.practice_name.trim();
  return { form, previewing, saving, needsName, setText, setColours, cancelPreview, save };
}

function TextField({ state, k, label, placeholder, hint, required }: { state: BrandingFormState; k: TextKey; label: string; placeholder?: string; hint?: ReactNode; required?: boolean }) {
  return (
    <Field label={label} hint={hint} required={required}>
      {(c) => <input {...c} value={state.form[k]} placeholder={placeholder} onChange={(e) => state.setText(k, e.target.value)} />}
    </Field>
  );
}

/** The imaging acquisition folder: typed, or chosen in the desktop's folder chooser. */
function AcquisitionFolderField({ state }: { state: BrandingFormState }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [picking, setPicking] = useState(false);
  async function choose() {
    setPicking(true);
    try {
      const folder = await pickFolder({ title: t('branding.acquisitionFolderTitle'), defaultPath: state.form.acquisition_folder.trim() || undefined });
      if (folder) state.setText('acquisition_folder', folder);
    } catch (e) {
      toast.error(t('branding.acquisitionFolderPickFailed'), e instanceof Error ? e.message : String(e));
    } finally {
      setPicking(false);
    }
  }
  return (
    <Field label={t('branding.acquisitionFolderTitle')} hint={t('branding.acquisitionFolderHint')}>
      {(c) => (
        <span className="folder-field">
          <input {...c} value={state.form.acquisition_folder} placeholder={t('branding.acquisitionFolderPlaceholder')} onChange={(e) => state.setText('acquisition_folder', e.target.value)} />
          <Button onClick={() => void choose()} disabled={picking}>
            {t('branding.acquisitionFolderChoose')}
          </Button>
        </span>
      )}
    </Field>
  );
}

function ColourField({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <Field label={label}>
      {(c) => (
        <span className="colour-field">
          <input type="color" aria-label={label} value={/^#[0-9a-fA-F]{6}$/.test(value) ? value : '#000000'} onChange={(e) => onChange(e.target.value)} />
          <input {...c} value={value} onChange={(e) => onChange(e.target.value)} />
        </span>
      )}
    </Field>
  );
}

function SaveBar({ state }: { state: BrandingFormState }) {
  const { t } = useLanguage();
  return (
    <div className="settings-actions">
      {state.previewing ? <Button onClick={state.cancelPreview}>{t('common.cancel')}</Button> : null}
      <Button variant="primary" disabled={state.saving || state.needsName} busyText={state.saving ? t('branding.saving') : null} onClick={() => void state.save()}>
        {t('branding.saveChanges')}
      </Button>
    </div>
  );
}

export function BrandingTab({ state }: { state: BrandingFormState }) {
  const { t } = useLanguage();
  const { selectedOrg } = useOrganizations();
  const { form } = state;
  const preset = selectedPreset(COLOUR_PRESETS, form);
  return (
    <>
      {state.previewing ? (
        <p role="status" className="settings-preview-note">
          <strong>{t('branding.livePreview')}</strong> {t('branding.previewDesc')}
        </p>
      ) : null}
      <section className="card settings-card">
        <h2>{t('branding.practiceInfo')}</h2>
        <div className="settings-grid">
          <TextField state={state} k="practice_name" label={t('branding.practiceName')} required hint={selectedOrg ? t('branding.practiceNameOrgManaged') : undefined} />
          <TextField state={state} k="tagline" label={t('branding.tagline')} />
          <LogoField value={form.logo_path || null} onChange={(v) => state.setText('logo_path', v ?? '')} />
          <TextField state={state} k="phone" label={t('branding.phone')} />
          <TextField state={state} k="email" label={t('branding.email')} />
          <TextField state={state} k="website" label={t('branding.website')} />
          <TextField state={state} k="tax_id" label={t('branding.taxId')} />
          <TextField state={state} k="address" label={t('branding.streetAddress')} placeholder={t('branding.streetAddressPlaceholder')} />
          <TextField state={state} k="city" label={t('branding.city')} />
          <TextField state={state} k="state" label={t('branding.state')} />
          <TextField state={state} k="postal_code" label={t('branding.postalCode')} />
          <TextField state={state} k="country" label={t('branding.country')} />
          <AcquisitionFolderField state={state} />
        </div>
      </section>
      <section className="card settings-card">
        <h2>{t('branding.presets')}</h2>
        <div className="settings-choices" role="group" aria-label={t('branding.presets')}>
          {COLOUR_PRESETS.map((p) => (
            <Button key={p.id} variant={preset === p.id ? 'primary' : 'secondary'} aria-pressed={preset === p.id} onClick={() => state.setColours({ primary_color: p.primary, secondary_color: p.secondary, card_colors: { ...p.cards } })}>
              {p.name}
            </Button>
          ))}
          <Button
            onClick={() => state.setColours({ primary_color: '#2563eb', secondary_color: '#1d4ed8', card_colors: { ...DEFAULT_CARD_COLORS }, text_color_mode: 'auto', text_color: '#ffffff' })}
          >
            {t('branding.restoreDefaults')}
          </Button>
        </div>
        <h3>{t('branding.colors')}</h3>
        <div className="settings-grid">
          <ColourField label={t('branding.primaryColor')} value={form.primary_color} onChange={(v) => state.setColours({ primary_color: v })} />
          <ColourField label={t('branding.secondaryColor')} value={form.secondary_color} onChange={(v) => state.setColours({ secondary_color: v })} />
          <Field label={t('branding.textColorMode')}>
            {(c) => (
              <select {...c} value={form.text_color_mode} onChange={(e) => state.setColours({ text_color_mode: e.target.value === 'manual' ? 'manual' : 'auto' })}>
                <option value="auto">{t('branding.textColorAuto')}</option>
                <option value="manual">{t('branding.textColorManual')}</option>
              </select>
            )}
          </Field>
          {form.text_color_mode === 'manual' ? <ColourField label={t('branding.customTextColor')} value={form.text_color} onChange={(v) => state.setColours({ text_color: v })} /> : null}
        </div>
        <h3>{t('branding.dashboardCards')}</h3>
        <div className="settings-grid">
          {CARDS.map(([k, label]) => (
            <ColourField key={k} label={t(label)} value={form.card_colors[k]} onChange={(v) => state.setColours({ card_colors: { ...form.card_colors, [k]: v } })} />
          ))}
        </div>
      </section>
      <SaveBar state={state} />
    </>
  );
}

export function InvoicingTab({ state }: { state: BrandingFormState }) {
  const { t } = useLanguage();
  const { form } = state;
  const stored = form.default_currency.trim().toUpperCase();
  const unlisted = stored !== '' && !(OFFERED_CURRENCIES as readonly string[]).includes(stored);
  return (
    <>
      {state.needsName ? <p role="note">{t('settings.billingNeedsPracticeName')}</p> : null}
      <section className="card settings-card">
        <h2>{t('branding.invoiceDefaultsTitle')}</h2>
        <p className="card-hint">{t('branding.invoiceDefaultsHint')}</p>
        <div className="settings-grid">
          <TextField state={state} k="default_tax_name" label={t('branding.defaultTaxName')} placeholder={t('branding.defaultTaxNamePlaceholder')} />
          <Field label={t('branding.defaultTaxRate')}>
            {(c) => <NumberInput {...c} {...TAX_RATE_LIMITS} placeholder="16" value={form.default_tax_rate} onChange={(v) => state.setText('default_tax_rate', v)} />}
          </Field>
          <Field label={t('branding.taxBase')} hint={t('branding.taxBaseHint')}>
            {(c) => (
              <select {...c} value={form.tax_base} onChange={(e) => state.setText('tax_base' as TextKey, e.target.value)}>
                <option value="pre_discount">{t('branding.taxBasePreDiscount')}</option>
                <option value="post_discount">{t('branding.taxBasePostDiscount')}</option>
              </select>
            )}
          </Field>
          <Field label={t('branding.taxRounding')} hint={t('branding.taxRoundingHint')}>
            {(c) => (
              <select {...c} value={form.tax_rounding} onChange={(e) => state.setText('tax_rounding' as TextKey, e.target.value)}>
                <option value="nearest">{t('branding.taxRoundingNearest')}</option>
                <option value="up">{t('branding.taxRoundingUp')}</option>
                <option value="down">{t('branding.taxRoundingDown')}</option>
              </select>
            )}
          </Field>
          <TextField state={state} k="default_patient_id_type" label={t('branding.defaultPatientIdType')} placeholder={t('branding.defaultPatientIdTypePlaceholder')} />
          <Field label={t('branding.defaultCurrency')} hint={t('branding.defaultCurrencyHint')}>
            {(c) => (
              <select {...c} value={stored} onChange={(e) => state.setColours({ default_currency: e.target.value })}>
                {unlisted ? <option value={stored}>{stored}</option> : null}
                <option value="">USD ({t('common.none')})</option>
                {OFFERED_CURRENCIES.map((code) => (
                  <option key={code} value={code}>
                    {code}
                  </option>
                ))}
              </select>
            )}
          </Field>
        </div>
      </section>
      <section className="card settings-card">
        <h2>{t('branding.invoiceMessageSectionTitle')}</h2>
        <p className="card-hint">{t('branding.invoiceMessageSectionHint')}</p>
        <TextField state={state} k="invoice_footer" label={t('branding.invoiceFooter')} placeholder={t('branding.invoiceFooterPlaceholder')} />
        <TextField state={state} k="invoice_thank_you" label={t('branding.invoiceThankYou')} placeholder={t('branding.invoiceThankYouPlaceholder')} hint={t('branding.invoiceThankYouHint')} />
      </section>
      <section className="card settings-card">
        <h2>{t('branding.fiscalSectionTitle')}</h2>
        <p className="card-hint">{t('branding.fiscalSectionHint')}</p>
        <div className="settings-grid">
          <TextField state={state} k="regimen_fiscal" label={t('branding.fiscalRegimen')} placeholder="601, 603, 612..." />
          <TextField state={state} k="fiscal_name" label={t('branding.fiscalName')} placeholder={t('branding.fiscalNamePlaceholder')} />
        </div>
      </section>
      <SaveBar state={state} />
    </>
  );
}
