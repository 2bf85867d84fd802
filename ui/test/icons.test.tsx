import { render } from '@testing-library/react';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { EmptyIcons, EmptyState } from '../src/shared/EmptyState';
import { ICON_NAMES, Icon } from '../src/shared/Icon';
import { navIcon } from '../src/shell/frame/AppFrame';
import { DASHBOARD_ITEM, NAV_CATEGORIES } from '../src/shell/navigation';

const EMOJI = /[\u{1F300}-\u{1FAFF}\u{2600}-\u{27BF}]/u;

function drawn(svg: Element | null) {
  expect(svg?.tagName.toLowerCase()).toBe('svg');
  expect(svg!.getAttribute('aria-hidden')).toBe('true');
  expect(svg!.getAttribute('stroke')).toBe('currentColor');
  expect(svg!.getAttribute('viewBox')).toBe('0 0 24 24');
  expect(svg!.textContent).toBe('');
  expect(svg!.children.length).toBeGreaterThan(0);
}

describe('icons', () => {
  const navPaths = [DASHBOARD_ITEM, ...NAV_CATEGORIES.flatMap((c) => c.items)].map((i) => i.path);

  it('gives every sidebar page its own drawn icon', () => {
    const names = navPaths.map((p) => [p, navIcon(p)] as const);
    expect(names.filter(([, n]) => n === null).map(([p]) => p)).toEqual([]);
    expect(new Set(names.map(([, n]) => n)).size).toBe(navPaths.length);
    for (const [, name] of names) {
      const { container, unmount } = render(<Icon name={name!} />);
      drawn(container.firstElementChild);
      expect(container.firstElementChild!.getAttribute('data-icon')).toBe(name);
      unmount();
    }
  });

  it('draws each named icon, and a dot for a name it does not know', () => {
    for (const name of ICON_NAMES) {
      const { container, unmount } = render(<Icon name={name} />);
      drawn(container.firstElementChild);
      unmount();
    }
    const { container } = render(<Icon name="no-such-icon" className="extra" />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('data-icon')).toBeNull();
    expect(svg.getAttribute('class')).toBe('icon extra');
    expect(svg.querySelectorAll('circle')).toHaveLength(1);
  });

  it.each(Object.entries(EmptyIcons))('shows the %s empty state with a drawn icon', (_, name) => {
    const { container } = render(
      <LanguageProvider>
        <EmptyState icon={name} title="Nothing here" />
      </LanguageProvider>,
    );
    const box = container.querySelector('.empty-icon')!;
    expect(box.textContent).toBe('');
    drawn(box.firstElementChild);
    expect(box.firstElementChild!.getAttribute('data-icon')).toBe(name);
  });

  it('leaves no emoji characters in the interface source', () => {
    const root = join(__dirname, '..', 'src');
    const found: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir)) {
        const path = join(dir, entry);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.(tsx?|css|html)$/.test(entry)) {
          readFileSync(path, 'utf8')
            .split('\n')
            .forEach((line, i) => {
              if (EMOJI.test(line)) found.push(`${relative(root, path)}:${i + 1}`);
            });
        }
      }
    };
    walk(root);
    expect(found).toEqual([]);
  });
});
