import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { getMemberSpecialty, getPracticeProfile, type PracticeProfile } from '../../api/practice';
import { parseSpecialties } from '../../lib/specialties';
import { changedEntity, useSyncEvents } from '../../shared/usePageData';

const SPECIALTY_TYPES: ReadonlySet<string> = new Set(['practice_profile', 'member_specialty', 'member_specialties']);

export interface SpecialtyValue {
  specialties: string[];
  hasSpecialty: (id: string) => boolean;
  toothNumbering: string;
  hasMemberSpecialty: boolean;
  /** The practice's stored list as its JSON text (none yet: empty), read by `parseImageTypes`. */
  dentalImageTypes: string | unknown[];
  /** The practice's stored list as its JSON text; null when it never saved one (the defaults apply). */
  documentCategories: string | null;
  refresh: () => Promise<void>;
}

const SpecialtyContext = createContext<SpecialtyValue | null>(null);

export interface SpecialtyProviderProps {
  userId: string | null;
  /** Reload triggers: the selected organization, the set-up state and the database-switch counter. */
  reloadKey?: unknown;
  children: ReactNode;
}

export function SpecialtyProvider({ userId, reloadKey, children }: SpecialtyProviderProps) {
  const [state, setState] = useState({
    specialties: [] as string[],
    toothNumbering: 'fdi',
    hasMemberSpecialty: false,
    dentalImageTypes: [] as string | unknown[],
    documentCategories: null as string | null,
  });
  const latest = useRef(0);

  const refresh = useCallback(async () => {
    const seq = ++latest.current;
    try {
      let profile: PracticeProfile | null = null;
      try {
        profile = await getPracticeProfile();
      } catch {
        profile = null;
      }
      let specialties = parseSpecialties(profile?.specialties);
      let member = false;
      if (userId) {
        const row = await getMemberSpecialty(userId);
        if (row) {
          specialties = parseSpecialties(row.specialties);
          member = true;
        }
      }
      if (seq !== latest.current) return;
      setState({
        specialties,
        toothNumbering: profile?.tooth_numbering || 'fdi',
        hasMemberSpecialty: member,
        dentalImageTypes: profile?.dental_image_types ?? [],
        documentCategories: profile?.document_categories ?? null,
      });
    } catch {
      if (seq !== latest.current) return;
      setState({ specialties: [], toothNumbering: 'fdi', hasMemberSpecialty: false, dentalImageTypes: [], documentCategories: null });
    }
  }, [userId]);

  useEffect(() => {
    void refresh();
  }, [refresh, reloadKey]);
  // The practice's profile and the members' specialties also come from other devices (a member's
  // first start in an organization finds them only once its first sync has brought them).
  useSyncEvents((payload) => {
    if (changedEntity(payload, SPECIALTY_TYPES)) void refresh();
  });

  const value = useMemo<SpecialtyValue>(
    () => ({ ...state, hasSpecialty: (id) => state.specialties.includes(id), refresh }),
    [state, refresh],
  );
  return <SpecialtyContext.Provider value={value}>{children}</SpecialtyContext.Provider>;
}

export function useSpecialty(): SpecialtyValue {
  return (
    useContext(SpecialtyContext) ?? {
      specialties: [],
      hasSpecialty: () => false,
      toothNumbering: 'fdi',
      hasMemberSpecialty: false,
      dentalImageTypes: [],
      documentCategories: null,
      refresh: async () => undefined,
    }
  );
}

/** Polls `is_setup_complete` every 750 ms, at most 40 times, until it answers true. */
export function pollSetupComplete(
  ask: () => Promise<boolean>,
  onComplete: () => void,
  schedule: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = setTimeout,
): () => void {
  let stopped = false;
  let tries = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const tick = async () => {
    if (stopped) return;
    tries += 1;
    let done = false;
    try {
      done = (await ask()) === true;
    } catch {
      done = false;
    }
    if (stopped) return;
    if (done) onComplete();
    else if (tries < 40) timer = schedule(() => void tick(), 750);
  };
  void tick();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}
