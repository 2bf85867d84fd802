// This device's sync keys: whether they are set up, a new master key with its recovery phrase, a
// restore from the phrase, and the steps that hand the key on to the practice's other devices.
import { invokeCommand } from '../shell/commands';
import type {
  BootstrapResult,
  BootstrapStatus,
  EnrollResult,
  ConsumeEnvelopesResult as PendingEnvelopes,
  RestoredKey,
} from '../shell/generated/commands';

export type { BootstrapResult, BootstrapStatus, EnrollResult, PendingEnvelopes };

export function cryptoBootstrapStatus(): Promise<BootstrapStatus> {
  return invokeCommand('crypto_bootstrap_status', {});
}

export function cryptoBootstrap(): Promise<BootstrapResult> {
  return invokeCommand('crypto_bootstrap', {});
}

export function cryptoRestoreFromPhrase(phrase: string): Promise<RestoredKey> {
  return invokeCommand('crypto_restore_from_phrase', { phrase });
}

// The key-service steps: a failure of any of them is reported and the gate carries on.
export function cryptoConsumePendingEnvelopes(): Promise<PendingEnvelopes> {
  return invokeCommand('crypto_consume_pending_envelopes', {});
}

export function cryptoPublishIdentityKey(): Promise<null> {
  return invokeCommand('crypto_publish_identity_key', {});
}

export function cryptoEnrollPeers(): Promise<EnrollResult> {
  return invokeCommand('crypto_enroll_peers', {});
}
