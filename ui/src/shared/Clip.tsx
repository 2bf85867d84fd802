import { useLayoutEffect, useRef, type ReactNode } from 'react';

export interface ClipProps {
  children: ReactNode;
  /** The element it is; a span unless the text is a list entry or a heading itself. */
  as?: 'span' | 'li' | 'h2' | 'h3' | 'strong';
  /**
   * Takes the width its row or card leaves, however long the text (a name in a card or a glance
   * list); without it the text is as wide as it is, up to a limit (a table cell).
   */
  fill?: boolean;
  className?: string;
}

// The whole text as the tooltip, only while it is cut.
function entitle(el: HTMLElement) {
  const cut = el.scrollWidth > el.clientWidth;
  const text = cut ? (el.textContent ?? '') : '';
  if (el.title !== text) el.title = text;
}

/**
 * A text kept on one line and cut with an ellipsis when it is longer than its place, so that a
 * pasted 2,000-character name never widens a list or pushes its buttons off screen. The whole
 * text shows as the tooltip, and stays whole for assistive technology.
 */
export function Clip({ children, as: Tag = 'span', fill, className }: ClipProps) {
  const ref = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (ref.current) entitle(ref.current);
  });
  return (
    <Tag
      ref={ref as never}
      className={['clip', fill ? 'clip-fill' : '', className ?? ''].filter(Boolean).join(' ')}
      onMouseEnter={(e: { currentTarget: HTMLElement }) => entitle(e.currentTarget)}
    >
      {children}
    </Tag>
  );
}
