// Everyone in the practice in one list: the local staff rows, the local logins and the members of
// the organization at the cloud service, merged by the links between them.
import type { Language } from '../../i18n/catalogue';
import { formatNumberText, typedNumberOr } from '../../lib/numbers';
import type { StaffMember, UpdateStaffInput, UserInfo } from '../../api/staff';

export interface CloudMember {
  userId: string;
  role: string;
  user: { email?: string | null; firstName?: string | null; lastName?: string | null };
}

export interface Person {
  key: string;
  name: string;
  email: string;
  phone: string;
  staff: StaffMember | null;
  login: UserInfo | null;
  member: CloudMember | null;
  isActive: boolean;
}

/** The positions the person editor offers; any other text is a custom position. */
export const POSITIONS = ['doctor', 'nurse', 'assistant', 'receptionist', 'technician', 'therapist', 'admin'] as const;

export function normalEmail(email: string | null | undefined): string {
  return (email ?? '').trim().toLowerCase();
}

function joined(first: string | null | undefined, last: string | null | undefined): string {
  return `${first ?? ''} ${last ?? ''}`.trim();
}

function nameOf(staff: StaffMember | null, login: UserInfo | null, member: CloudMember | null): string {
  if (staff) {
    const n = joined(staff.first_name, staff.last_name);
    if (n) return n;
  }
  if (member) {
    const n = joined(member.user.firstName, member.user.lastName);
    if (n) return n;
  }
  if (login?.username) return login.username;
  return staff?.email || login?.email || member?.user.email || '';
}

/** The roster: staff rows with their logins and members, then unlinked logins, then unlinked members; owners first. */
export function mergeRoster(staff: readonly StaffMember[], logins: readonly UserInfo[], members: readonly CloudMember[]): Person[] {
  const loginByStaff = new Map<string, UserInfo>();
  for (const l of logins) if (l.staff_id && !loginByStaff.has(l.staff_id)) loginByStaff.set(l.staff_id, l);
  const memberByEmail = new Map<string, CloudMember>();
  for (const m of members) {
    const e = normalEmail(m.user.email);
    if (e && !memberByEmail.has(e)) memberByEmail.set(e, m);
  }
  const usedLogins = new Set<string>();
  const usedMembers = new Set<string>();
  const people: Person[] = [];
  for (const s of staff) {
    const login = loginByStaff.get(s.id) ?? null;
    const email = normalEmail(s.email) || normalEmail(login?.email);
    const member = email ? (memberByEmail.get(email) ?? null) : null;
    if (login) usedLogins.add(login.id);
    if (member) usedMembers.add(member.userId);
    people.push({
      key: `staff:${s.id}`,
      name: nameOf(s, login, member),
      email: s.email || login?.email || '',
      phone: s.phone ?? '',
      staff: s,
      login,
      member,
      isActive: s.is_active !== 0 && (!login || login.is_active !== false),
    });
  }
  for (const l of logins) {
    if (usedLogins.has(l.id)) continue;
    const e = normalEmail(l.email);
    const member = e ? (memberByEmail.get(e) ?? null) : null;
    if (member) usedMembers.add(member.userId);
    people.push({ key: `login:${l.id}`, name: nameOf(null, l, member), email: l.email ?? '', phone: '', staff: null, login: l, member, isActive: l.is_active !== false });
  }
  for (const m of members) {
    if (usedMembers.has(m.userId)) continue;
    people.push({ key: `member:${m.userId}`, name: nameOf(null, null, m), email: m.user.email ?? '', phone: '', staff: null, login: null, member: m, isActive: true });
  }
  const owners = people.filter((p) => p.member?.role === 'owner');
  return [...owners, ...people.filter((p) => p.member?.role !== 'owner')];
}

/** Whether the person matches the search text (any case, in the name or e-mail). */
export function personMatches(p: Person, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return p.name.toLowerCase().includes(q) || p.email.toLowerCase().includes(q);
}

// ---- The person editor's form --------------------------------------------------------------

export interface PersonForm {
  first_name: string;
  last_name: string;
  email: string;
  phone: string;
  role: string;
  specialty: string;
  license_number: string;
  hire_date: string;
  hourly_rate: string;
  notes: string;
}

/** The editor's fields for a person: the staff row's values, or the name split at white space. */
export function formForPerson(p: Person): PersonForm {
  const s = p.staff;
  if (s) {
    return {
      first_name: s.first_name,
      last_name: s.last_name,
      email: s.email ?? '',
      phone: s.phone ?? '',
      role: s.role || 'assistant',
      specialty: s.specialty ?? '',
      license_number: s.license_number ?? '',
      hire_date: s.hire_date ?? '',
      hourly_rate: formatNumberText(s.hourly_rate ?? 0, 'en'),
      notes: s.notes ?? '',
    };
  }
  const words = p.name.trim().split(/\s+/).filter(Boolean);
  return {
    first_name: words[0] ?? '',
    last_name: words.slice(1).join(' '),
    email: p.email,
    phone: p.phone,
    role: 'assistant',
    specialty: '',
    license_number: '',
    hire_date: '',
    hourly_rate: '0',
    notes: '',
  };
}

/** The hourly rate typed in the language: blank is 0 (its field refuses text that is no number). */
export function rateOf(text: string, language: Language): number {
  return typedNumberOr(text, language, 0);
}

type Comparable = Omit<PersonForm, 'hourly_rate'> & { hourly_rate: number };

function comparable(f: PersonForm, language: Language): Comparable {
  return { ...f, hourly_rate: rateOf(f.hourly_rate, language) };
}

const TEXT_FIELDS = ['first_name', 'last_name', 'email', 'phone', 'role', 'specialty', 'license_number', 'hire_date', 'notes'] as const;

/** Only the fields that differ from the opened values; empty texts and a rate of 0 are sent as nothing. */
export function changedFields(opened: PersonForm, current: PersonForm, language: Language): UpdateStaffInput {
  const a = comparable(opened, language);
  const b = comparable(current, language);
  const out: Record<string, string | number | null> = {};
  for (const k of TEXT_FIELDS) {
    const before = a[k] || null;
    const after = b[k] || null;
    if (before !== after) out[k] = after;
  }
  const beforeRate = a.hourly_rate || null;
  const afterRate = b.hourly_rate || null;
  if (beforeRate !== afterRate) out.hourly_rate = afterRate;
  return out as UpdateStaffInput;
}

/** The creation input: names as typed, the other fields or nothing. */
export function createInput(f: PersonForm, language: Language) {
  const opt = (v: string) => (v.trim() === '' ? null : v);
  const rate = rateOf(f.hourly_rate, language);
  return {
    first_name: f.first_name,
    last_name: f.last_name,
    email: opt(f.email),
    phone: opt(f.phone),
    role: opt(f.role),
    specialty: opt(f.specialty),
    license_number: opt(f.license_number),
    hire_date: opt(f.hire_date),
    hourly_rate: rate === 0 ? null : rate,
    notes: opt(f.notes),
  };
}

/** A position's label key, or none for a custom position (shown as stored). */
export function positionKey(role: string | null | undefined): string | null {
  const r = (role ?? '').trim().toLowerCase();
  if (!(POSITIONS as readonly string[]).includes(r)) return null;
  return `staff.role${r.charAt(0).toUpperCase()}${r.slice(1)}`;
}
