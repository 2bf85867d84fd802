// A radiograph mount: the template's grid with each position's newest film (older ones behind a
// count), empty positions as dashed frames, and the number of images that fit no position.
import type { DentalImage } from '../../api/dental';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { placeImages, type MountTemplate } from './dentalMount.helpers';

export function DentalMount({
  template,
  images,
  onOpen,
}: {
  template: MountTemplate;
  images: readonly DentalImage[];
  onOpen: (img: DentalImage) => void;
}) {
  const { t } = useLanguage();
  const placed = placeImages(template, images);
  return (
    <div className="dental-mount" data-template={template.id}>
      <ol className="mount-grid" style={{ gridTemplateColumns: `repeat(${template.cols}, minmax(0, 1fr))` }}>
        {template.slots.map((slot) => {
          const list = placed.bySlot.get(slot.id) ?? [];
          const label = t(slot.labelKey);
          const older = list.length - 1;
          const more = older > 0 ? fill(t(older === 1 ? 'dental.mount.moreInSlotOne' : 'dental.mount.moreInSlot'), { n: older }) : '';
          const newest = list[0];
          return (
            <li key={slot.id} className="mount-slot" data-slot={slot.id} style={{ gridRow: slot.row, gridColumn: slot.col }}>
              {newest ? (
                <button type="button" className="mount-film" aria-label={more ? `${label}. ${more}` : label} onClick={() => onOpen(newest)}>
                  {newest.thumbnail_b64 ? (
                    <img src={`data:image/jpeg;base64,${newest.thumbnail_b64}`} alt="" />
                  ) : (
                    <span className="muted">{t('dental.noPreviewOnThisDevice')}</span>
                  )}
                  {older > 0 ? (
                    <span className="mount-more" aria-hidden="true">
                      {`+${older}`}
                    </span>
                  ) : null}
                </button>
              ) : (
                <span className="mount-empty" aria-hidden="true" />
              )}
              <span className="mount-label">{label}</span>
            </li>
          );
        })}
      </ol>
      {placed.unplaced.length > 0 ? <p className="muted mount-unplaced">{`${t('dental.mount.unplaced')} (${placed.unplaced.length})`}</p> : null}
    </div>
  );
}
