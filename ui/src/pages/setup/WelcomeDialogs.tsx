import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { readStored, writeStored } from '../../i18n/language';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { primarySpecialty, specialtiesFor } from '../../lib/specialties';
import { Icon } from '../../shared/Icon';
import { SpecialtySelect } from '../../shared/SpecialtySelect';
import { useAuth } from '../../shell/auth/AuthProvider';
import { invokeCommand } from '../../shell/commands';
import { useDialogFocus } from '../../shell/hooks/useDialogFocus';
import { useOrganizations } from '../../shell/providers/OrganizationProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';

export const WELCOME_SHOWN_KEY = 'kalvoro_welcome_shown';
export const GETTING_STARTED_KEY = 'kalvoro_getting_started_complete';

const STEPS = [
  { id: 'services', command: 'get_services', link: '/services?action=new', title: 'Add your services and prices' },
  { id: 'patients', command: 'get_all_patients', link: '/patients?action=new', title: 'Add your first patient' },
  { id: 'appointment', command: 'get_appointments', link: '/appointments?action=new', title: 'Book an appointment' },
  { id: 'team', command: 'get_staff_members', link: '/organizations?action=invite', title: 'Invite your members' },
] as const;

const countOf = (v: unknown): number => (Array.isArray(v) ? v.length : v && typeof v === 'object' && Array.isArray((v as { items?: unknown }).items) ? (v as { items: unknown[] }).items.length : 0);

/** The four first steps of a new practice, each done once its list holds something. */
export function GettingStartedChecklist({ onFollow }: { onFollow: () => void }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const [done, setDone] = useState<boolean[] | null>(null);
  const [hidden, setHidden] = useState(() => readStored(GETTING_STARTED_KEY) === 'true');

  useEffect(() => {
    if (hidden) return;
    let live = true;
    Promise.all(STEPS.map((s) => invokeCommand<unknown>(s.command))).then(
      (lists) => {
        if (!live) return;
        const flags = lists.map((l) => countOf(l) > 0);
        if (flags.every(Boolean)) {
          writeStored(GETTING_STARTED_KEY, 'true');
          setHidden(true);
        } else {
          setDone(flags);
        }
      },
      (e) => console.warn('Getting-started checklist could not read setup state:', e),
    );
    return () => {
      live = false;
    };
  }, [hidden]);

  if (hidden || !done) return null;
  const count = done.filter(Boolean).length;
  return (
    <section className="checklist" aria-labelledby="checklist-title">
      <h3 id="checklist-title">{t('gettingStarted.title')}</h3>
      <p className="muted small">{fill(t('gettingStarted.progress'), { done: count, total: STEPS.length })}</p>
      <p className="muted small">{t('gettingStarted.intro')}</p>
      <ol className="checklist-steps">
        {STEPS.map((s, i) => (
          <li key={s.id} className={done[i] ? 'done' : ''}>
            <span className="step-number" aria-hidden="true">
              {done[i] ? <Icon name="check" /> : i + 1}
            </span>
            <div>
              <strong>{t(`gettingStarted.${s.id}.title`, s.title)}</strong>
              {done[i] ? (
                <p className="muted small">{t('gettingStarted.stepDone')}</p>
              ) : (
                <p className="muted small">
                  {t(`gettingStarted.${s.id}.body`, '')}{' '}
                  <button
                    type="button"
                    className="btn-link"
                    onClick={() => {
                      onFollow();
                      navigate(s.link);
                    }}
                  >
                    {t('gettingStarted.start')}
                  </button>
                </p>
              )}
            </div>
          </li>
        ))}
      </ol>
    </section>
  );
}

/** Shown once to a new member inside the application; then the specialty prompt may follow. */
export function WelcomeDialog({ onClosed }: { onClosed: () => void }) {
  const { t } = useLanguage();
  const { user } = useAuth();
  const { selectedOrg } = useOrganizations();
  const [open, setOpen] = useState(() => readStored(WELCOME_SHOWN_KEY) !== 'true');
  const close = () => {
    writeStored(WELCOME_SHOWN_KEY, 'true');
    setOpen(false);
    onClosed();
  };
  const ref = useDialogFocus<HTMLDivElement>(open, close);
  const reported = useRef(false);
  useEffect(() => {
    if (!open && !reported.current) {
      reported.current = true;
      onClosed();
    }
  }, [open, onClosed]);
  if (!open) return null;
  const name = user?.firstName || user?.email || t('welcome.defaultName');
  return (
    <div className="dialog-backdrop">
      <div ref={ref} className="dialog dialog-wide" role="dialog" aria-modal="true" aria-labelledby="welcome-title">
        <h2 id="welcome-title">{fill(t('welcome.title'), { name })}</h2>
        {selectedOrg && <p className="muted">{fill(t('welcome.organizationSubtitle'), { organization: selectedOrg.name })}</p>}
        <p>{t('welcome.description')}</p>
        <GettingStartedChecklist onFollow={close} />
        <p className="muted small">{t('welcome.reassurance')}</p>
        <div className="row end">
          <button type="button" className="btn" onClick={close}>
            {t('welcome.skip')}
          </button>
          <button type="button" className="btn btn-primary" onClick={close}>
            {t('welcome.getStarted')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** Asks a member who has not said so which specialty they practise, and their licence number. */
export function SpecialtyPrompt() {
  const { t } = useLanguage();
  const { user } = useAuth();
  const specialty = useSpecialty();
  const toast = useToast();
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState(() => primarySpecialty(specialty.specialties));
  const [licence, setLicence] = useState('');
  const [busy, setBusy] = useState(false);
  const ref = useDialogFocus<HTMLDivElement>(open, () => undefined, { closeOnEscape: false });
  const userId = user?.id ?? null;

  useEffect(() => {
    if (!userId) return;
    let live = true;
    invokeCommand<unknown>('get_member_specialty', { userId }).then(
      (row) => {
        if (live && row === null) {
          setChoice(primarySpecialty(specialty.specialties));
          setOpen(true);
        }
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
    // asked once per member
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!userId || busy) return;
    setBusy(true);
    try {
      await invokeCommand('set_member_specialty', { userId, specialties: specialtiesFor(choice) });
      const number = licence.trim();
      if (number) await invokeCommand('set_member_license', { userId, licenseNumber: number });
      await specialty.refresh();
      setOpen(false);
    } catch (err) {
      toast.error(t('common.error'), err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  if (!open) return null;
  return (
    <div className="dialog-backdrop">
      <div ref={ref} className="dialog" role="dialog" aria-modal="true" aria-labelledby="specialty-title">
        <form className="form" onSubmit={save}>
          <h2 id="specialty-title">{t('specialtyPrompt.title')}</h2>
          <p className="muted">{t('specialtyPrompt.hint')}</p>
          <SpecialtySelect value={choice} onChange={setChoice} />
          <label className="field">
            <span>{t('specialtyPrompt.licenseLabel')}</span>
            <input value={licence} onChange={(e) => setLicence(e.target.value)} />
            <small className="muted">{t('specialtyPrompt.licenseHint')}</small>
          </label>
          <div className="row end">
            <button type="submit" className="btn btn-primary" disabled={busy}>
              {t('setup.continue')}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
