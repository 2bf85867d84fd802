// This device's sync keys: whether they are set up, a new master key with its recovery phrase, a
// restore from the phrase, and the steps that hand the key on to the practice's other devices.
import { invokeCommand, invokePlanned } from '../shell/commands';

export interface BootstrapStatus {
  bootstrapped: boolean;
}

export interface PendingEnvelopes {
  pending: number;
  installedMaster: boolean;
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

// The key-service steps answer once the key service is wired; until then they fail and the gate
// carries on as it does for any failure of theirs.
export function cryptoConsumePendingEnvelopes(): Promise<PendingEnvelopes> {
  return invokePlanned<PendingEnvelopes>('crypto_consume_pending_envelopes', {});
}

export function cryptoPublishIdentityKey(): Promise<unknown> {
  return invokePlanned('crypto_publish_identity_key', {});
}

export function cryptoEnrollPeers(): Promise<unknown> {
  return invokePlanned('crypto_enroll_peers', {});
}
