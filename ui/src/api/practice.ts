// The practice's identity: branding, the practice profile, members' specialties, sample data.
import { invokeCommand } from '../shell/commands';
import type { Branding } from '../shell/providers/BrandingProvider';
import type { PracticeProfile, Branding as StoredBranding } from '../shell/generated/commands';

export async function getBranding(): Promise<Branding | null> {
  const stored = await invokeCommand('get_branding', {});
  // The page's branding is the stored record, open to fields it reads by name from a form.
  return stored && { ...stored };
}

/** Saves the given branding fields (a whole record or only the changed ones). */
export function saveBranding(branding: Partial<Branding>): Promise<unknown> {
  // The page's branding type is looser than the stored record; the system refuses what does not fit.
  return invokeCommand('save_branding', { branding: branding as Partial<StoredBranding> });
}

export type { PracticeProfile };

export function getPracticeProfile(): Promise<PracticeProfile> {
  return invokeCommand('get_practice_profile', {});
}

export function savePracticeProfile(profile: { specialties?: string[]; toothNumbering?: string }): Promise<unknown> {
  return invokeCommand('save_practice_profile', profile);
}

export interface MemberSpecialty {
  specialties?: string | null;
  license_number?: string | null;
}

export function getMemberSpecialty(userId: string): Promise<MemberSpecialty | null> {
  return invokeCommand('get_member_specialty', { userId });
}

export function setMemberSpecialty(userId: string, specialties: string[]): Promise<unknown> {
  return invokeCommand('set_member_specialty', { userId, specialties });
}

export function setMemberLicense(userId: string, licenseNumber: string | null): Promise<unknown> {
  return invokeCommand('set_member_license', { userId, licenseNumber });
}

export function createSampleData(): Promise<unknown> {
  return invokeCommand('create_sample_data', {});
}
