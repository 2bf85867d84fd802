import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { readStored, writeStored } from '../../i18n/language';

export type Theme = 'light' | 'dark' | 'system';

interface ThemeValue {
  theme: Theme;
  setTheme: (theme: Theme) => void;
  isDark: boolean;
}

const ThemeContext = createContext<ThemeValue | null>(null);

function storedTheme(): Theme {
  const v = readStored('theme');
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}

function systemDark(): MediaQueryList | null {
  return typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia('(prefers-color-scheme: dark)') : null;
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(storedTheme);
  const [prefersDark, setPrefersDark] = useState(() => systemDark()?.matches ?? false);

  useEffect(() => {
    if (theme !== 'system') return;
    const mq = systemDark();
    if (!mq) return;
    const onChange = () => setPrefersDark(mq.matches);
    onChange();
    mq.addEventListener?.('change', onChange);
    return () => mq.removeEventListener?.('change', onChange);
  }, [theme]);

  const isDark = theme === 'dark' || (theme === 'system' && prefersDark);
  useEffect(() => {
    document.documentElement.classList.toggle('dark', isDark);
  }, [isDark]);

  const setTheme = useCallback((t: Theme) => {
    setThemeState(t);
    writeStored('theme', t);
  }, []);

  const value = useMemo(() => ({ theme, setTheme, isDark }), [theme, setTheme, isDark]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  return useContext(ThemeContext) ?? { theme: 'system', setTheme: () => undefined, isDark: false };
}
