import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { countPatients } from '../../api/patients';
import { getMemberSpecialty, setMemberLicense, setMemberSpecialty } from '../../api/practice';
import { readStored, writeStored } from '../../i18n/language';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { primarySpecialty, specialtiesFor } from '../../lib/specialties';
import { Icon } from '../../shared/Icon';
import { SpecialtySelect } from '../../shared/SpecialtySelect';
import { useAuth } from '../../shell/auth/AuthProvider';
import { hasPage } from '../../shell/navigation';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { useOrganizations } from '../../shell/providers/OrganizationProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';

export const WELCOME_SHOWN_KEY = 'kalvoro_welcome_shown';
export const GETTING_STARTED_KEY = 'kalvoro_getting_started_complete';

interface Step {
  id: string;
  /** The page the step leads to; the step shows only once the program has that page. */
  path: string;
  link: string;
  /** How many records the step has made so far. */
  count: () => Promise<number>;
}

// In the order a new practice takes them; later steps (services, appointments, members) join
// when their pages exist.
const ALL_STEPS: readonly Step[] = [{ id: 'patients', path: '/patients', link: '/patients?action=new', count: countPatients }];

export function gettingStartedSteps(available: (path: string) => boolean = hasPage): Step[] {
  return ALL_STEPS.filter((s) => available(s.path));
}

/** The first steps of a new practice, each done once it has made something. */
export function GettingStartedChecklist({ onFollow }: { onFollow: () => void }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const steps = useMemo(() => gettingStartedSteps(), []);
  const [done, setDone] = useState<boolean[] | null>(null);
  const [hidden, setHidden] = useState(() => readStored(GETTING_STARTED_KEY) === 'true' || steps.length === 0);

  useEffect(() => {
    if (hidden) return;
    let live = true;
    Promise.all(steps.map((s) => s.count())).then(
      (counts) => {
        if (!live) return;
        const flags = counts.map((n) => n > 0);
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
  }, [hidden, steps]);

  if (hidden || !done) return null;
  const count = done.filter(Boolean).length;
  return (
    <section className="checklist" aria-labelledby="checklist-title">
      <h3 id="checklist-title">{t('gettingStarted.title')}</h3>
      <p className="muted small">{fill(t('gettingStarted.progress'), { done: count, total: steps.length })}</p>
      {steps.length === 4 ? <p className="muted small">{t('gettingStarted.intro')}</p> : null}
      <ol className="checklist-steps">
        {steps.map((s, i) => (
          <li key={s.id} className={done[i] ? 'done' : ''}>
            <span className="step-number" aria-hidden="true">
              {done[i] ? <Icon name="check" /> : i + 1}
            </span>
            <div>
              <strong>{t(`gettingStarted.${s.id}.title`)}</strong>
              {done[i] ? (
                <p className="muted small">{t('gettingStarted.stepDone')}</p>
              ) : (
                <p className="muted small">
                  {t(`gettingStarted.${s.id}.body`, '')}{' '}
                  <Button
                    variant="link"
                    onClick={() => {
                      onFollow();
                      navigate(s.link);
                    }}
                  >
                    {t('gettingStarted.start')}
                  </Button>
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
  const reported = useRef(false);
  useEffect(() => {
    if (!open && !reported.current) {
      reported.current = true;
      onClosed();
    }
  }, [open, onClosed]);
  if (!open) return null;
  const name = user?.firstName || user?.email || t('welcome.defaultName');
  const several = gettingStartedSteps().length > 1;
  return (
    <Dialog
      size="wide"
      title={fill(t('welcome.title'), { name })}
      onClose={close}
      actions={
        <>
          <Button onClick={close}>{t('welcome.skip')}</Button>
          <Button variant="primary" onClick={close}>
            {t('welcome.getStarted')}
          </Button>
        </>
      }
    >
      {selectedOrg && <p className="muted">{fill(t('welcome.organizationSubtitle'), { organization: selectedOrg.name })}</p>}
      <p>{several ? t('welcome.description') : t('welcome.descriptionFirstStep')}</p>
      <GettingStartedChecklist onFollow={close} />
      <p className="muted small">{t('welcome.reassurance')}</p>
    </Dialog>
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
  // Until the member picks one, the choice is the practice's main specialty as it is known now: the
  // practice's profile may be read (or arrive from another device) after the prompt opened.
  const [picked, setPicked] = useState(false);
  const practiceMain = primarySpecialty(specialty.specialties);
  useEffect(() => {
    if (!picked) setChoice(practiceMain);
  }, [picked, practiceMain]);
  const [licence, setLicence] = useState('');
  const [busy, setBusy] = useState(false);
  const userId = user?.id ?? null;

  useEffect(() => {
    if (!userId) return;
    let live = true;
    getMemberSpecialty(userId).then(
      (row) => {
        if (live && row === null) setOpen(true);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
    // asked once per member
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);

  const save = async () => {
    if (!userId || busy) return;
    setBusy(true);
    try {
      await setMemberSpecialty(userId, specialtiesFor(choice));
      const number = licence.trim();
      if (number) await setMemberLicense(userId, number);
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
    <Dialog
      title={t('specialtyPrompt.title')}
      description={t('specialtyPrompt.hint')}
      onClose={() => undefined}
      closeOnEscape={false}
      onSubmit={() => void save()}
      actions={
        <Button type="submit" variant="primary" disabled={busy}>
          {t('setup.continue')}
        </Button>
      }
    >
      <div className="form">
        <Field label={t('specialtyPrompt.title')} labelHidden>
          {(control) => <SpecialtySelect
              id={control.id}
              value={choice}
              onChange={(v) => {
                setPicked(true);
                setChoice(v);
              }}
            />}
        </Field>
        <Field label={t('specialtyPrompt.licenseLabel')} hint={t('specialtyPrompt.licenseHint')}>
          {(control) => <input {...control} value={licence} onChange={(e) => setLicence(e.target.value)} />}
        </Field>
      </div>
    </Dialog>
  );
}
