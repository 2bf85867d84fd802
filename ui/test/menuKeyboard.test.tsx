// A menu button walked with the keyboard alone: the arrows open it and move between its items
// (wrapping), Home and End reach the ends, Escape closes it with the focus back on the button.
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { useMenu } from '../src/shell/frame/useMenu';

function Menu() {
  const { open, setOpen, root, onKeyDown } = useMenu<HTMLDivElement>();
  return (
    <div ref={root} onKeyDown={onKeyDown}>
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        Ana
      </button>
      {open ? (
        <div role="menu">
          <p>Ana Ruiz</p>
          {['Profile', 'Settings', 'Theme', 'Log out'].map((name) => (
            <button key={name} type="button" role="menuitem">
              {name}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

describe('the user menu by keyboard', () => {
  it('opens on the arrows and walks its items both ways', async () => {
    const user = userEvent.setup();
    render(<Menu />);
    const focused = () => (document.activeElement as HTMLElement | null)?.textContent;
    screen.getByRole('button', { name: 'Ana' }).focus();
    await user.keyboard('{ArrowDown}');
    expect(focused()).toBe('Profile');
    await user.keyboard('{ArrowDown}{ArrowDown}');
    expect(focused()).toBe('Theme');
    await user.keyboard('{ArrowDown}{ArrowDown}');
    expect(focused()).toBe('Profile');
    await user.keyboard('{ArrowUp}');
    expect(focused()).toBe('Log out');
    await user.keyboard('{Home}');
    expect(focused()).toBe('Profile');
    await user.keyboard('{End}');
    expect(focused()).toBe('Log out');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(focused()).toBe('Ana');
    await user.keyboard('{ArrowUp}');
    expect(focused()).toBe('Log out');
  });
});
