// An attachment inside a message: a picture that opens the viewer, a voice note, or a file to open
// or save. Bytes are fetched once per attachment for the run of the window.
import { useEffect, useRef, useState, type PointerEvent, type WheelEvent } from 'react';
import { chatAttachmentBytes, saveChatAttachmentAs, saveChatAttachmentForOpen, type ChatMessageView } from '../../api/chat';
import { openExternal, pickSavePath } from '../../api/window';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { useToast } from '../providers/ToastProvider';
import { cleanName, durationText, fileSizeText, fileTag, waveform } from './chatText';

const fetched = new Map<string, Promise<Uint8Array>>();

function bytesOf(attachmentId: string): Promise<Uint8Array> {
  let p = fetched.get(attachmentId);
  if (!p) {
    p = chatAttachmentBytes(attachmentId);
    fetched.set(attachmentId, p);
    // A failed fetch may be tried again (the file may still be on its way from another device).
    p.catch(() => fetched.delete(attachmentId));
  }
  return p;
}

/** Forgets the fetched bytes (between tests). */
export function forgetFetchedAttachments(): void {
  fetched.clear();
}

function useBlobUrl(attachmentId: string, mime: string, wanted: boolean) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [round, setRound] = useState(0);
  useEffect(() => {
    if (!wanted) return;
    let gone = false;
    let made: string | null = null;
    setFailed(false);
    bytesOf(attachmentId).then(
      (bytes) => {
        if (gone) return;
        made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
        setUrl(made);
      },
      () => !gone && setFailed(true),
    );
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [attachmentId, mime, wanted, round]);
  return { url, failed, retry: () => setRound((r) => r + 1) };
}

export function AttachmentView({ message }: { message: ChatMessageView }) {
  const { t } = useLanguage();
  if (message.attachment_removed) return <p className="chat-attachment-note">{t('chat.attachment.removed')}</p>;
  const id = message.attachment_id;
  if (!id) return null;
  const mime = message.mime ?? 'application/octet-stream';
  if (message.kind === 'image') return <ImageAttachment id={id} mime={mime} name={cleanName(message.file_name)} />;
  if (message.kind === 'voice') return <VoiceAttachment id={id} mime={mime} durationMs={message.duration_ms ?? 0} />;
  return <FileAttachment id={id} mime={mime} name={cleanName(message.file_name) || 'file'} size={message.byte_size ?? 0} />;
}

function Pending({ failed, retry }: { failed: boolean; retry: () => void }) {
  const { t } = useLanguage();
  if (!failed) return <p className="chat-attachment-note">{t('chat.attachment.loading')}</p>;
  return (
    <Button size="sm" variant="link" onClick={retry}>
      {t('chat.attachment.transferring')}
    </Button>
  );
}

function ImageAttachment({ id, mime, name }: { id: string; mime: string; name: string }) {
  const { url, failed, retry } = useBlobUrl(id, mime, true);
  const [viewing, setViewing] = useState(false);
  if (!url) return <Pending failed={failed} retry={retry} />;
  return (
    <>
      <button type="button" className="chat-thumb" onClick={() => setViewing(true)} aria-label={name || 'image'}>
        <img src={url} alt={name} />
      </button>
      {viewing ? <ImageViewer url={url} name={name} onClose={() => setViewing(false)} /> : null}
    </>
  );
}

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

/** The zoom after a wheel movement of `deltaY` units. */
export function wheelZoom(scale: number, deltaY: number): number {
  return clampZoom(scale - deltaY * 0.0015 * scale);
}

export function ImageViewer({ url, name, onClose }: { url: string; name: string; onClose: () => void }) {
  const { t } = useLanguage();
  const [scale, setScale] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const zoom = (z: number) => {
    const next = clampZoom(z);
    setScale(next);
    if (next === 1) setOffset({ x: 0, y: 0 });
  };
  const onDown = (e: PointerEvent) => {
    if (scale <= 1) return;
    drag.current = { x: e.clientX, y: e.clientY, ox: offset.x, oy: offset.y };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    if (d) setOffset({ x: d.ox + e.clientX - d.x, y: d.oy + e.clientY - d.y });
  };
  return (
    <Dialog title={name || t('chat.image.close')} onClose={onClose} size="wide" className="chat-viewer"
      actions={
        <>
          <Button size="sm" onClick={() => zoom(scale - 0.5)} disabled={scale <= ZOOM_MIN}>{t('chat.image.zoomOut')}</Button>
          <span className="chat-viewer-scale" aria-live="polite">{`${Math.round(scale * 100)}%`}</span>
          <Button size="sm" onClick={() => zoom(scale + 0.5)} disabled={scale >= ZOOM_MAX}>{t('chat.image.zoomIn')}</Button>
          <Button size="sm" variant="primary" onClick={onClose}>{t('chat.image.close')}</Button>
        </>
      }
    >
      <div
        className="chat-viewer-stage"
        onClick={(e) => e.target === e.currentTarget && onClose()}
        onWheel={(e: WheelEvent) => zoom(wheelZoom(scale, e.deltaY))}
      >
        <img
          src={url}
          alt={name}
          draggable={false}
          data-scale={scale}
          style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${scale})`, cursor: scale > 1 ? 'grab' : 'zoom-in' }}
          onDoubleClick={() => zoom(scale === 1 ? 2.5 : 1)}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={() => (drag.current = null)}
        />
      </div>
    </Dialog>
  );
}

function VoiceAttachment({ id, mime, durationMs }: { id: string; mime: string; durationMs: number }) {
  const { t } = useLanguage();
  const [wanted, setWanted] = useState(false);
  const { url, failed, retry } = useBlobUrl(id, mime, wanted);
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [played, setPlayed] = useState(0);
  const bars = waveform(id);
  useEffect(() => {
    if (url && wanted && audio.current && !playing) void audio.current.play()?.catch(() => undefined);
    // Only when the bytes arrive after the first press.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url]);
  const toggle = () => {
    if (!url) return setWanted(true);
    const a = audio.current;
    if (!a) return;
    if (a.paused) void a.play()?.catch(() => undefined);
    else a.pause();
  };
  return (
    <div className="chat-voice">
      <Button size="sm" onClick={toggle} aria-label={playing ? t('chat.voice.pause') : t('chat.voice.play')}>
        {playing ? '\u275A\u275A' : '\u25B6'}
      </Button>
      <span className="chat-wave" aria-hidden="true">
        {bars.map((h, i) => (
          <span key={i} className={i / bars.length < played ? 'on' : ''} style={{ height: `${Math.round(h * 100)}%` }} />
        ))}
      </span>
      <span className="chat-voice-time">{durationText(durationMs)}</span>
      {wanted && !url ? <Pending failed={failed} retry={retry} /> : null}
      {url ? (
        <audio
          ref={audio}
          src={url}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => {
            setPlaying(false);
            setPlayed(0);
          }}
          onTimeUpdate={(e) => {
            const a = e.currentTarget;
            if (a.duration > 0) setPlayed(a.currentTime / a.duration);
          }}
        />
      ) : null}
    </div>
  );
}

function FileAttachment({ id, mime, name, size }: { id: string; mime: string; name: string; size: number }) {
  const { t } = useLanguage();
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setBusy(true);
    try {
      const path = await saveChatAttachmentForOpen(id, name);
      await openExternal(path);
    } catch (e) {
      console.warn('[chat] open attachment failed', e);
      toast.error(t('chat.attachment.openFailed'));
    } finally {
      setBusy(false);
    }
  };
  const saveAs = async () => {
    try {
      const dest = await pickSavePath({ defaultPath: name });
      if (!dest) return;
      await saveChatAttachmentAs(id, dest);
    } catch (e) {
      console.warn('[chat] save attachment failed', e);
      toast.error(t('chat.attachment.saveFailed'));
    }
  };
  return (
    <div className="chat-file">
      <span className="chat-file-tag">{fileTag(mime, name) ?? t('chat.attach.fileTag')}</span>
      <span className="chat-file-name">{name}</span>
      <span className="chat-file-size muted">{fileSizeText(size)}</span>
      <Button size="sm" onClick={() => void open()} disabled={busy}>
        {t('chat.attach.open')}
      </Button>
      <Button size="sm" onClick={() => void saveAs()}>
        {t('chat.attach.saveAs')}
      </Button>
    </div>
  );
}
