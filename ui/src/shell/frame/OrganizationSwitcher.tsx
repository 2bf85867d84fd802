import { useLanguage } from '../../i18n/LanguageProvider';
import { Icon } from '../../shared/Icon';
import { useOrganizations } from '../providers/OrganizationProvider';
import { useToast } from '../providers/ToastProvider';
import { RoleBadge, selectionErrorText } from './OrganizationPicker';
import { useMenu } from './useMenu';

/** Sidebar menu for moving to another of the account's organizations. */
export function OrganizationSwitcher({ onSwitched }: { onSwitched: () => void }) {
  const { t } = useLanguage();
  const orgs = useOrganizations();
  const toast = useToast();
  const { open, setOpen, root, onKeyDown } = useMenu<HTMLDivElement>();
  const current = orgs.selectedOrg;
  const choose = async (id: string) => {
    setOpen(false);
    if (id === current?.id) return;
    try {
      await orgs.selectOrganization(id);
      onSwitched();
    } catch (e) {
      toast.error(t('common.error'), selectionErrorText(e, t));
    }
  };
  return (
    <div className="org-switcher" ref={root} onKeyDown={onKeyDown}>
      <button type="button" className="org-switcher-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="brand-badge brand-badge-sm" aria-hidden="true">
          {(current?.name.trim()[0] ?? '?').toUpperCase()}
        </span>
        <span className="truncate">{current?.name ?? t('organization.select')}</span>
      </button>
      {open && (
        <div className="menu" role="menu" aria-label={t('organization.switchTo')}>
          <p className="menu-title">{t('organization.switchTo')}</p>
          {orgs.organizations.map((o) => (
            <button key={o.id} type="button" role="menuitemradio" aria-checked={o.id === current?.id} className="menu-item" onClick={() => void choose(o.id)}>
              <span className="brand-badge brand-badge-sm" aria-hidden="true">
                {(o.name.trim()[0] ?? '?').toUpperCase()}
              </span>
              <span className="menu-item-text">
                <span className="truncate">{o.name}</span>
                <span className="muted small">
                  <RoleBadge role={o.role} /> · {o.memberCount}
                </span>
              </span>
              {o.id === current?.id && <Icon name="check" className="menu-check" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
