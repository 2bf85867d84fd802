// This device's sync keys: whether they are set up, a new master key with its recovery phrase, a
// restore from the phrase, and the steps that hand the key on to the practice's other devices.
import { invokeCommand } from '../shell/commands';

export interface BootstrapStatus {
  bootstrapped: boolean;
}

export interface PendingEnvelopes {
  pending: number;
  installedMaster: boolean;
  consumed: number;
  skipped: number;
}

export interface EnrollResult {
  peersFound: number;
  envelopesPublished: number;
}

export interface BootstrapResult {
  recoveryPhrase: string;
  devicePublicKey: string;
}

export function cryptoBootstrapStatus(): Promise<BootstrapStatus> {
  return invokeCommand('crypto_bootstrap_status', {}) as Promise<BootstrapStatus>;
}

export function cryptoBootstrap(): Promise<BootstrapResult> {
  return invokeCommand('crypto_bootstrap', {}) as Promise<BootstrapResult>;
}

export function cryptoRestoreFromPhrase(phrase: string): Promise<{ devicePublicKey: string }> {
  return invokeCommand('crypto_restore_from_phrase', { phrase }) as Promise<{ devicePublicKey: string }>;
}

export function cryptoDevicePublicKey(): Promise<string> {
  return invokeCommand('crypto_get_device_public_key', {}) as Promise<string>;
}

// The key-service steps: a failure of any of them is reported and the gate carries on.
export function cryptoConsumePendingEnvelopes(): Promise<PendingEnvelopes> {
  return invokeCommand('crypto_consume_pending_envelopes', {}) as Promise<PendingEnvelopes>;
}

export function cryptoPublishIdentityKey(): Promise<null> {
  return invokeCommand('crypto_publish_identity_key', {}) as Promise<null>;
}

export function cryptoEnrollPeers(): Promise<EnrollResult> {
  return invokeCommand('crypto_enroll_peers', {}) as Promise<EnrollResult>;
}
