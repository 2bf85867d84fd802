import { useEffect, useState } from 'react';
import { programVersion } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Field } from '../../shared/Field';
import { useAuth } from '../auth/AuthProvider';
import { appLog } from '../logger';
import { useToast } from '../providers/ToastProvider';
import { buildFeedback, FEEDBACK_MAX_LENGTH, sendFeedback, type FeedbackType } from './feedback';

/** Sends a feature request or a bug report to the maker; nothing from the practice goes with it. */
export function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const auth = useAuth();
  const toast = useToast();
  const [type, setType] = useState<FeedbackType>('feature');
  const [message, setMessage] = useState('');
  const [email, setEmail] = useState(auth.user?.email ?? '');
  const [version, setVersion] = useState<string | null>(null);
  const [sending, setSending] = useState(false);

  useEffect(() => {
    let live = true;
    programVersion().then(
      (v) => live && setVersion(typeof v === 'string' ? v : null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const send = async () => {
    if (sending) return;
    if (!message.trim()) {
      toast.error(t('common.error'), t('feedback.messageRequired'));
      return;
    }
    setSending(true);
    // The version is asked when the dialog opens; a send before the answer asks once more.
    const appVersion = version ?? (await programVersion().then((v) => (typeof v === 'string' ? v : null), () => null));
    const feedback = buildFeedback({ type, message, email, appVersion });
    try {
      if (!feedback) throw new Error('blank message');
      await sendFeedback(auth.authFetch, feedback);
      toast.success(t('feedback.sent'));
      onClose();
    } catch (e) {
      appLog.error('Feedback could not be sent', { error: e instanceof Error ? e.message : String(e) });
      toast.error(t('common.error'), t('feedback.error'));
      setSending(false);
    }
  };

  return (
    <Dialog
      title={t('feedback.title')}
      description={t('feedback.subtitle')}
      onClose={onClose}
      onSubmit={() => void send()}
      className="feedback-dialog"
      actions={
        <>
          <Button type="button" variant="secondary" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={sending || !message.trim()}>
            {sending ? t('common.sending') : t('feedback.send')}
          </Button>
        </>
      }
    >
      <Field label={t('feedback.type')}>
        {(c) => (
          <select {...c} value={type} onChange={(e) => setType(e.target.value === 'bug' ? 'bug' : 'feature')}>
            <option value="feature">{t('feedback.typeFeature')}</option>
            <option value="bug">{t('feedback.typeBug')}</option>
          </select>
        )}
      </Field>
      <Field label={t('feedback.message')} required hint={fill(t('feedback.charCount'), { count: message.length, max: FEEDBACK_MAX_LENGTH })}>
        {(c) => (
          <textarea
            {...c}
            rows={6}
            maxLength={FEEDBACK_MAX_LENGTH}
            value={message}
            placeholder={t('feedback.messagePlaceholder')}
            onChange={(e) => setMessage(e.target.value.slice(0, FEEDBACK_MAX_LENGTH))}
          />
        )}
      </Field>
      <Field label={t('feedback.email')} hint={t('feedback.emailHint')}>
        {(c) => <input {...c} type="email" value={email} placeholder={t('feedback.emailPlaceholder')} onChange={(e) => setEmail(e.target.value)} />}
      </Field>
      <p className="muted small">{t('feedback.privacyNote')}</p>
    </Dialog>
  );
}
