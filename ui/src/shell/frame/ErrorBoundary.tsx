import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button } from '../../shared/Button';

const CHUNK_FAILURE = [
  /Loading chunk \d+ failed/i,
  /failed to fetch dynamically imported module/i,
  /error loading dynamically imported module/i,
  /importing a module script failed/i,
  /Failed to load module script/i,
  /Unable to preload CSS for/i,
];

export function isChunkLoadError(e: unknown): boolean {
  if (!(e instanceof Error)) return false;
  return e.name === 'ChunkLoadError' || CHUNK_FAILURE.some((re) => re.test(e.message));
}

interface State {
  error: Error | null;
  stack: string | null;
  path: string | null;
}

/** Catches a failure while drawing; it sits outside the language holder, so it speaks English. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, stack: null, path: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)), path: globalThis.location?.pathname ?? null };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('ErrorBoundary caught an error:', error, info.componentStack);
    this.setState({ stack: info.componentStack ?? null });
  }

  private goBack = () => {
    const before = globalThis.location.pathname;
    globalThis.history.back();
    setTimeout(() => {
      if (globalThis.location.pathname !== before) this.setState({ error: null, stack: null });
    }, 100);
  };

  override render() {
    const { error, stack } = this.state;
    if (!error) return this.props.children;
    const chunk = isChunkLoadError(error);
    return (
      <main className="error-screen">
        <div className="error-card" role="alert">
          <h1>{chunk ? 'Application files appear corrupted' : 'Something went wrong'}</h1>
          <p>
            {chunk
              ? 'A required application file could not be loaded. Anti-virus software sometimes quarantines parts of the install. Try reloading; if that does not work, reinstall Kalvoro to repair the files.'
              : 'An unexpected error occurred. Please try refreshing the page.'}
          </p>
          <details className="disclosure">
            <summary>Technical details</summary>
            <pre className="error-text">
              {error.message}
              {stack ? `\n${stack}` : ''}
            </pre>
          </details>
          <div className="row">
            <Button
              variant="primary"
              onClick={() => {
                this.setState({ error: null, stack: null });
                globalThis.location.reload();
              }}
            >
              Refresh Page
            </Button>
            {globalThis.history.length > 1 && (
              <Button onClick={this.goBack}>Go Back</Button>
            )}
          </div>
        </div>
      </main>
    );
  }
}
