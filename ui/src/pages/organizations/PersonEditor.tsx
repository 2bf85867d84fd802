import { useEffect, useState } from 'react';
import { getMemberSpecialty, setMemberLicense, setMemberSpecialty } from '../../api/practice';
import { parseSpecialties, primarySpecialty } from '../../lib/specialties';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useAuth } from '../../shell/auth/AuthProvider';
import { createStaffMember, updateStaffMember } from '../../api/staff';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { NumberInput } from '../../shared/NumberInput';
import { useToast } from '../../shell/providers/ToastProvider';
import { changedFields, createInput, formForPerson, POSITIONS, positionKey, type Person, type PersonForm } from './roster';
import { errorMessage as message } from '../../shared/errorMessage';

/** The person editor: a staff row's details, created when the person has none yet. */
export function PersonEditor({ person, onClose, onSaved }: { person: Person; onClose: () => void; onSaved: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [opened] = useState<PersonForm>(() => formForPerson(person));
  const [form, setForm] = useState<PersonForm>(opened);
  const [customRole, setCustomRole] = useState(() => !!opened.role && positionKey(opened.role) === null);
  const [saving, setSaving] = useState(false);
  const { user } = useAuth();
  const specialtyHolder = useSpecialty();
  const memberId = person.member?.userId ?? null;

  // A member who signs in keeps the specialty and licence of their account; those replace the
  // staff row's values in the form when they can be read.
  useEffect(() => {
    if (!memberId) return;
    let live = true;
    getMemberSpecialty(memberId).then(
      (m) => {
        if (!live || !m) return;
        const primary = primarySpecialty(parseSpecialties(m.specialties));
        setForm((f) => ({ ...f, specialty: primary === 'general' ? '' : primary, license_number: m.license_number ?? '' }));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [memberId]);

  const set = (k: keyof PersonForm) => (value: string) => setForm((f) => ({ ...f, [k]: value }));

  async function save() {
    if (saving) return;
    if (!form.first_name.trim() || !form.last_name.trim()) {
      toast.error(t('common.error'), t('organization.namesRequired'));
      return;
    }
    setSaving(true);
    try {
      if (person.staff) await updateStaffMember(person.staff.id, changedFields(opened, form, language));
      else await createStaffMember(createInput(form, language));
    } catch (e) {
      toast.error(t('common.error'), message(e));
      setSaving(false);
      return;
    }
    try {
      if (memberId) {
        await setMemberSpecialty(memberId, form.specialty.trim() ? [form.specialty.trim()] : []);
        await setMemberLicense(memberId, form.license_number.trim() || null);
        if (memberId === user?.id) await specialtyHolder.refresh();
      }
    } catch (e) {
      toast.error(t('organization.specialtyChangeFailed'), message(e));
    }
    setSaving(false);
    toast.success(t('common.saved'));
    onSaved();
    onClose();
  }

  const text = (k: keyof PersonForm, label: string, opts: { required?: boolean; type?: string; placeholder?: string } = {}) => (
    <Field label={label} required={opts.required}>
      {(c) => (
        <input
          {...c}
          type={opts.type ?? 'text'}
          value={form[k]}
          placeholder={opts.placeholder}
          onChange={(e) => set(k)(e.target.value)}
        />
      )}
    </Field>
  );

  return (
    <Dialog
      size="wide"
      title={person.staff ? t('organization.editPerson') : t('organization.addPerson')}
      description={t('organization.personEditorHint')}
      onClose={onClose}
      onSubmit={save}
      actions={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button type="submit" variant="primary" busyText={saving ? t('common.saving') : null}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div className="person-form">
        {text('first_name', t('staff.firstName'), { required: true })}
        {text('last_name', t('staff.lastName'), { required: true })}
        {text('email', t('staff.email'), { type: 'email', placeholder: t('staff.emailPlaceholder') })}
        {text('phone', t('staff.phone'), { placeholder: t('staff.phonePlaceholder') })}
        <Field label={t('organization.position')} hint={t('organization.positionHint')}>
          {(c) =>
            customRole ? (
              <span className="person-form-custom">
                <input {...c} value={form.role} placeholder={t('staff.roleCustom')} onChange={(e) => set('role')(e.target.value)} />
                <Button
                  onClick={() => {
                    setCustomRole(false);
                    set('role')('assistant');
                  }}
                >
                  {t('common.cancel')}
                </Button>
              </span>
            ) : (
              <select
                {...c}
                value={form.role}
                onChange={(e) => {
                  if (e.target.value === '__custom') {
                    setCustomRole(true);
                    set('role')('');
                  } else set('role')(e.target.value);
                }}
              >
                {POSITIONS.map((p) => (
                  <option key={p} value={p}>
                    {t(positionKey(p) ?? p)}
                  </option>
                ))}
                <option value="__custom">{t('organization.otherCustom')}</option>
              </select>
            )
          }
        </Field>
        {text('specialty', t('staff.specialty'), { placeholder: t('staff.specialtyPlaceholder') })}
        {text('license_number', t('staff.licenseNumber'), { placeholder: t('staff.licensePlaceholder') })}
        {text('hire_date', t('staff.hireDate'), { type: 'date' })}
        <Field label={t('staff.hourlyRate')}>{(c) => <NumberInput {...c} min={0} value={form.hourly_rate} onChange={set('hourly_rate')} />}</Field>
        <Field label={t('staff.notes')}>
          {(c) => <textarea {...c} rows={3} value={form.notes} placeholder={t('staff.additionalNotes')} onChange={(e) => set('notes')(e.target.value)} />}
        </Field>
      </div>
    </Dialog>
  );
}
