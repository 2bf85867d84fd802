// The patient's radiographs and photographs: added from a chosen file or imported from the
// practice's acquisition folder (originals to the attachment store, a preview made here), listed as
// a gallery or placed in a radiograph mount, opened in the radiograph viewer, deleted with a confirmation.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { deleteDentalImage, getDentalImageOriginal, getDentalImages, storeDentalImage, type DentalImage } from '../../api/dental';
import { pickFile } from '../../api/window';
import { listAcquisitionImages } from '../../api/files';
import type { AcquisitionImage } from '../../shell/generated/commands';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { LoadFailedBanner } from '../../shared/LoadFailedBanner';
import { Pager, paginateItems } from '../../shared/pagination';
import { useLatestOnly } from '../../shared/useLatestOnly';
import { readPickedFile } from '../../shell/files';
import { useAccess } from '../../shell/providers/AccessProvider';
import { useBranding } from '../../shell/providers/BrandingProvider';
import { useConfirm } from '../../shell/providers/ConfirmDialogProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import {
  PictureError,
  addImported,
  imageTypeId,
  imageTypeLabel,
  isDiagnosticType,
  makeThumbnail,
  originalFormat,
  parseImageTypes,
  readImported,
} from './imaging';
import { DentalMount } from './DentalMount';
import { MOUNT_TEMPLATES, mountTemplate } from './dentalMount.helpers';
import { RadiographViewer } from './RadiographViewer';
import { formatDateTime } from '../../lib/dates';
import { useBusyAction } from '../../shared/useBusyAction';

const IMAGES_PER_PAGE = 24;

export function ImagingSection({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirm();
  const { hasPermission } = useAccess();
  const { dentalImageTypes } = useSpecialty();
  const branding = useBranding();
  const rawFolder: unknown = branding?.branding.acquisition_folder;
  const folder = typeof rawFolder === 'string' ? rawFolder.trim() : '';
  const types = useMemo(() => parseImageTypes(dentalImageTypes), [dentalImageTypes]);
  const [images, setImages] = useState<DentalImage[]>([]);
  const [page, setPage] = useState(0);
  const [type, setType] = useState('periapical');
  const [teeth, setTeeth] = useState('');
  const [view, setView] = useState<'gallery' | 'mount'>('gallery');
  const [mountId, setMountId] = useState<string>('bitewing');
  const { busy, run } = useBusyAction((e) => toast.error(t('common.error'), pictureText(e)));
  const [failed, setFailed] = useState(false);
  const [viewer, setViewer] = useState<{ src: string; alt: string } | null>(null);
  const [panel, setPanel] = useState(false);
  const [files, setFiles] = useState<AcquisitionImage[]>([]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [onlyNew, setOnlyNew] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [panelError, setPanelError] = useState<string | null>(null);
  const patientRef = useRef(patientId);
  patientRef.current = patientId;
  const latest = useLatestOnly();

  const pictureText = (e: unknown) =>
    e instanceof PictureError ? t('imageFile.unreadable') : e instanceof Error ? e.message : String(e);
  const label = (id: string) => imageTypeLabel(id, types, t);

  const load = useCallback(async () => {
    const current = latest();
    try {
      const list = await getDentalImages(patientId);
      if (!current()) return;
      setImages(list);
      setFailed(false);
    } catch {
      if (!current()) return;
      setImages([]);
      setFailed(true);
    }
  }, [patientId, latest]);

  useEffect(() => {
    setPage(0);
    setViewer(null);
    setPanel(false);
    setTeeth('');
    setFiles([]);
    setSelected(new Set());
    setPanelError(null);
    void load();
  }, [patientId, load]);

  useEffect(() => {
    if (types.length > 0 && !types.some((e) => imageTypeId(e) === type)) setType(imageTypeId(types[0]));
  }, [types, type]);

  const store = async (base64: string, mime: string, fileName: string) => {
    const thumb = await makeThumbnail(`data:${mime};base64,${base64}`, mime);
    await storeDentalImage({
      patient_id: patientId,
      image_type: type,
      tooth_fdi_list: teeth.trim() ? teeth.trim() : null,
      is_diagnostic: isDiagnosticType(type, types),
      mime_type: thumb.mime,
      original_format: originalFormat(fileName),
      width: thumb.width,
      height: thumb.height,
      original_b64: thumb.originalB64,
      thumbnail_b64: thumb.thumbB64,
    });
  };

  const addImage = () =>
    run(async () => {
      const forPatient = patientId;
      try {
        const picked = await pickFile({ multiple: false, filters: [{ name: t('dental.addImage'), extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }] });
        if (typeof picked !== 'string' || picked === '') return;
        const read = await readPickedFile(picked);
        const name = picked.split('/').pop() ?? picked;
        await store(read.base64, read.mime || 'application/octet-stream', name);
        if (patientRef.current === forPatient) await load();
        toast.success(t('dental.imageAdded'));
      } finally {
        setTeeth('');
      }
    });

  const scan = useCallback(
    async (newOnly: boolean) => {
      if (!folder) return;
      setScanning(true);
      setPanelError(null);
      try {
        const listed = await listAcquisitionImages(folder);
        const done = newOnly ? readImported(folder) : new Set<string>();
        setFiles(listed.filter((f) => !done.has(`${f.path}|${f.modified_ms}`)));
      } catch (e) {
        setFiles([]);
        setPanelError(e instanceof Error ? e.message : String(e));
      } finally {
        setSelected(new Set());
        setScanning(false);
      }
    },
    [folder],
  );

  const openPanel = () => {
    setPanel(true);
    void scan(onlyNew);
  };

  const importSelected = () =>
    run(async () => {
      const forPatient = patientId;
      const chosen = files.filter((f) => selected.has(f.path));
      const entries: string[] = [];
      let imported = 0;
      let failedCount = 0;
      let lastError = '';
      for (const f of chosen) {
        try {
          const read = await readPickedFile(f.path);
          await store(read.base64, read.mime || 'application/octet-stream', f.file_name);
          entries.push(`${f.path}|${f.modified_ms}`);
          imported += 1;
        } catch (e) {
          failedCount += 1;
          lastError = pictureText(e);
        }
      }
      addImported(folder, entries);
      if (failedCount === 0) {
        toast.success(t('common.success'), fill(t(imported === 1 ? 'dental.acq.importedOne' : 'dental.acq.imported'), { n: imported }));
      } else {
        setPanelError(lastError);
        toast.error(t('common.error'), fill(t('dental.acq.importSummary'), { n: imported, m: failedCount }));
      }
      setTeeth('');
      if (patientRef.current === forPatient) {
        await load();
        await scan(onlyNew);
      }
    });

  const open = (img: DentalImage) =>
    run(async () => {
      const bytes = img.attachment_id ? await getDentalImageOriginal(img.attachment_id) : null;
      if (bytes === null) {
        toast.info(t('dental.imageNotHere'), t('dental.imageNotHereBody'));
        return;
      }
      setViewer({ src: `data:${img.mime_type || 'image/png'};base64,${bytes}`, alt: label(img.image_type) });
    });

  const remove = (img: DentalImage) => {
    const untyped = !img.image_type || img.image_type === 'other';
    confirm({
      title: t('dental.deleteImage'),
      message: fill(t(untyped ? 'dental.deleteImageConfirmUntyped' : 'dental.deleteImageConfirm'), {
        type: label(img.image_type),
        date: img.captured_at.slice(0, 10),
      }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        run(async () => {
          await deleteDentalImage(img.id);
          await load();
          toast.success(t('dental.imageDeleted'));
        }),
    });
  };

  const gallery = paginateItems(images, IMAGES_PER_PAGE, page);
  const canAdd = hasPermission('records:create');
  const canDelete = hasPermission('records:delete');
  const when = (ms: number) => formatDateTime(ms, language);

  return (
    <section className="odontogram-section imaging-section" aria-labelledby="imaging-heading">
      <h2 id="imaging-heading">{t('dental.imaging')}</h2>
      {failed ? <LoadFailedBanner onRetry={() => void load()} /> : null}
      {canAdd ? (
        <div className="imaging-bar">
          <select aria-label={t('dental.imageType')} value={type} onChange={(e) => setType(e.target.value)}>
            {types.map((e) => (
              <option key={imageTypeId(e)} value={imageTypeId(e)}>
                {label(imageTypeId(e))}
              </option>
            ))}
          </select>
          <input
            type="text"
            aria-label={t('dental.imageTeeth')}
            placeholder={t('dental.imageTeethPlaceholder')}
            value={teeth}
            maxLength={200}
            onChange={(e) => setTeeth(e.target.value)}
          />
          <Button disabled={busy} busyText={busy ? t('common.saving') : null} onClick={() => void addImage()}>
            {t('dental.addImage')}
          </Button>
          {folder ? (
            <Button disabled={busy} onClick={openPanel}>
              {t('dental.acq.import')}
            </Button>
          ) : null}
        </div>
      ) : null}
      <div className="imaging-bar">
        <div className="imaging-views" role="group">
          <Button size="sm" variant={view === 'gallery' ? 'primary' : 'secondary'} aria-pressed={view === 'gallery'} onClick={() => setView('gallery')}>
            {t('dental.mount.gallery')}
          </Button>
          <Button size="sm" variant={view === 'mount' ? 'primary' : 'secondary'} aria-pressed={view === 'mount'} onClick={() => setView('mount')}>
            {t('dental.mount.view')}
          </Button>
        </div>
        {view === 'mount' ? (
          <select aria-label={t('dental.mount.template')} value={mountId} onChange={(e) => setMountId(e.target.value)}>
            {MOUNT_TEMPLATES.map((m) => (
              <option key={m.id} value={m.id}>
                {t(`dental.mount.${m.id}`)}
              </option>
            ))}
          </select>
        ) : null}
      </div>
      {images.length === 0 && !failed ? <p className="muted">{t('dental.noImages')}</p> : null}
      {view === 'mount' ? <DentalMount template={mountTemplate(mountId)} images={images} onOpen={(img) => void open(img)} /> : null}
      {view === 'gallery' ? (
        <ul className="imaging-gallery">
          {gallery.items.map((img) => (
            <li key={img.id} className="imaging-tile">
              <button type="button" className="imaging-open" onClick={() => void open(img)} aria-label={`${label(img.image_type)} ${img.captured_at}`}>
                {img.thumbnail_b64 ? (
                  <img src={`data:image/jpeg;base64,${img.thumbnail_b64}`} alt="" />
                ) : (
                  <span className="muted">{t('dental.noPreviewOnThisDevice')}</span>
                )}
              </button>
              <span>{label(img.image_type)}</span>
              {canDelete ? (
                <Button size="sm" variant="destructive" disabled={busy} onClick={() => remove(img)}>
                  {t('common.delete')}
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {view === 'gallery' ? (
        <Pager page={gallery.page} pageCount={gallery.pageCount} onChange={setPage} label={t('dental.imagingPagination')} />
      ) : null}

      {panel ? (
        <Dialog
          title={t('dental.acq.title')}
          onClose={() => setPanel(false)}
          actions={
            <>
              <Button variant="primary" disabled={busy || selected.size === 0} onClick={() => void importSelected()}>
                {selected.size > 0 ? `${t('dental.acq.importSelected')} (${selected.size})` : t('dental.acq.importSelected')}
              </Button>
              <Button onClick={() => setPanel(false)}>{t('dental.acq.close')}</Button>
            </>
          }
        >
          <p className="muted">{folder}</p>
          <label className="viewer-check">
            <input
              type="checkbox"
              checked={onlyNew}
              onChange={(e) => {
                setOnlyNew(e.target.checked);
                void scan(e.target.checked);
              }}
            />
            <span>{t('dental.acq.onlyNew')}</span>
          </label>
          <Button size="sm" disabled={scanning} onClick={() => void scan(onlyNew)}>
            {t('dental.acq.rescan')}
          </Button>
          {scanning ? <p aria-live="polite">{t('dental.acq.scanning')}</p> : null}
          {!scanning && files.length === 0 && !panelError ? <p className="muted">{t('dental.acq.empty')}</p> : null}
          {panelError ? (
            <p role="alert" className="field-error">
              {panelError}
            </p>
          ) : null}
          <ul className="acq-files">
            {files.map((f) => (
              <li key={f.path}>
                <label title={f.path}>
                  <input
                    type="checkbox"
                    checked={selected.has(f.path)}
                    onChange={(e) =>
                      setSelected((cur) => {
                        const next = new Set(cur);
                        if (e.target.checked) next.add(f.path);
                        else next.delete(f.path);
                        return next;
                      })
                    }
                  />
                  <span>{f.file_name}</span>
                  <span className="muted">{when(f.modified_ms)}</span>
                </label>
              </li>
            ))}
          </ul>
          <p className="muted">{t('dental.acq.targetHint')}</p>
        </Dialog>
      ) : null}

      {viewer ? <RadiographViewer src={viewer.src} alt={viewer.alt} onClose={() => setViewer(null)} /> : null}
    </section>
  );
}
