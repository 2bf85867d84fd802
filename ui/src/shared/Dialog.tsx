import { useId, useLayoutEffect, useRef, type FormEvent, type ReactNode, type RefObject } from 'react';
import type { FieldRefusal } from './errorMessage';
import { RefusalContext } from './Field';
import { focusableIn, focusedElement, returnFocus } from './focus';
import { pushModal } from './modalStack';
import { fieldsReadable } from './typedField';

export interface DialogProps {
  title: ReactNode;
  /** Escape (unless closeOnEscape is false); the caller's Cancel button calls it too. */
  onClose: () => void;
  children?: ReactNode;
  /** The action bar, pinned under the content while the content scrolls. */
  actions?: ReactNode;
  description?: ReactNode;
  /** "alertdialog" for a confirmation that needs an answer. */
  role?: 'dialog' | 'alertdialog';
  size?: 'narrow' | 'normal' | 'wide';
  /** The edge colour of a confirmation. */
  tone?: 'danger' | 'warning' | 'info';
  /** Makes content and actions one form; a submit button in the actions sends it, unless a field's text cannot be read. */
  onSubmit?: () => void;
  /** Where the focus goes first; else the first field or button of the content. */
  initialFocus?: RefObject<HTMLElement | null>;
  closeOnEscape?: boolean;
  className?: string;
  /** The last refusal of the form's command: the field whose `argument` it names shows it. */
  refusal?: FieldRefusal | null;
}

/**
 * The focus rules of every modal panel, the kit's dialogs and the full-screen ones alike: the focus
 * moves in when it opens (to `first`, else the first field or button, else the panel), Tab and
 * Shift+Tab stay inside, Escape goes to this panel alone while it is the innermost, and on closing
 * the focus returns to where the member was (the control that opened it, even one disabled while
 * it worked), else to the page's content.
 */
export function useDialogFocus(panel: RefObject<HTMLElement | null>, options: { onEscape: () => void; first?: () => HTMLElement | null }): void {
  const latest = useRef(options);
  latest.current = options;
  useLayoutEffect(() => {
    // Where the member was, even when the control that opened it is disabled while it works.
    const previous = focusedElement();
    const remove = pushModal({ element: () => panel.current, onEscape: () => latest.current.onEscape() });
    const first = latest.current.first?.() ?? (panel.current && focusableIn(panel.current)[0]) ?? panel.current;
    first?.focus();
    return () => {
      remove();
      if (previous && previous !== document.body && document.contains(previous)) returnFocus(previous);
      else {
        const main = document.querySelector<HTMLElement>('main');
        if (main) {
          if (!main.hasAttribute('tabindex')) main.setAttribute('tabindex', '-1');
          main.focus({ preventScroll: true });
        }
      }
    };
  }, [panel]);
}

/**
 * A modal dialog: the focus moves in when it opens, Tab and Shift+Tab stay inside (hidden fields and
 * the content of closed sections do not count), Escape closes, and the focus returns to where it was.
 */
export function Dialog(props: DialogProps) {
  const { title, children, actions, description, role = 'dialog', size = 'normal', tone, onSubmit, className } = props;
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const latest = useRef(props);
  latest.current = props;

  useDialogFocus(panel, {
    onEscape: () => {
      if (latest.current.closeOnEscape !== false) latest.current.onClose();
    },
    first: () => latest.current.initialFocus?.current ?? (body.current && focusableIn(body.current)[0]) ?? null,
  });

  const content = (
    <>
      <div ref={body} className="dialog-body">
        {description ? (
          <div id={descriptionId} className="dialog-description">
            {description}
          </div>
        ) : null}
        <RefusalContext.Provider value={props.refusal ?? null}>{children}</RefusalContext.Provider>
      </div>
      {actions ? <div className="dialog-actions">{actions}</div> : null}
    </>
  );
  const classes = ['dialog', `dialog-${size}`, tone ? `dialog-tone-${tone}` : '', className ?? ''].filter(Boolean).join(' ');
  return (
    <div className="dialog-backdrop">
      <div
        ref={panel}
        className={classes}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
      >
        <h2 id={titleId} className="dialog-title">
          {title}
        </h2>
        {onSubmit ? (
          <form
            className="dialog-form"
            noValidate
            onSubmit={(e: FormEvent) => {
              e.preventDefault();
              if (fieldsReadable(e.currentTarget)) onSubmit();
            }}
          >
            {content}
          </form>
        ) : (
          content
        )}
      </div>
    </div>
  );
}
