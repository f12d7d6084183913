import { useCallback, useEffect, useState } from 'react';
import { api, onCoreEvent, onNavigate, previewMode } from './bridge';
import { Banner } from './Shared';
import { Home } from './Home';
import { Onboarding } from './Onboarding';
import { PairPhone } from './PairPhone';
import { reconcileWithSnapshot, withoutFilename, withoutTransfer, withProgress } from './progress';
import type { CoreEvent, Notice, ProgressMap, Snapshot } from './types';
import { useCommand } from './useCommand';

const REFRESH_INTERVAL_MS = 15_000;

type View = 'home' | 'pair';

function initialView(): View {
  return previewMode && new URLSearchParams(window.location.search).get('view') === 'pair'
    ? 'pair'
    : 'home';
}

export function App() {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [view, setView] = useState<View>(initialView);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [progress, setProgress] = useState<ProgressMap>(() => new Map());

  // Every replacement, even with equal content, rebuilds the progress map from its receiving list.
  const replaceSnapshot = useCallback((next: Snapshot) => {
    setSnapshot(next);
    setProgress((map) => reconcileWithSnapshot(map, next.receiving));
  }, []);

  // A failed fetch is shown only while there is no snapshot yet.
  const { run: runFetch, error: startError } = useCommand(replaceSnapshot);
  const refresh = useCallback(() => runFetch(api.snapshot()), [runFetch]);

  useEffect(() => {
    const handleEvent = (event: CoreEvent) => {
      switch (event.type) {
        case 'transferProgress':
          setProgress((map) => withProgress(map, event));
          break;
        case 'fileSaved':
          setProgress((map) => withoutTransfer(map, event.transferId));
          setNotice({ kind: 'success', text: `Saved ${event.name} to ${event.folderLabel}.` });
          refresh();
          break;
        case 'transferFailed':
          setProgress((map) => withoutFilename(map, event.filename));
          setNotice({ kind: 'error', text: `Couldn't save ${event.filename}. ${event.message}` });
          break;
        case 'error':
          setNotice({ kind: 'error', text: event.message });
          break;
        case 'statusChanged':
        case 'phonesChanged':
        case 'phonePaired':
          refresh();
          break;
      }
    };

    refresh();
    const stopEvents = onCoreEvent(handleEvent);
    const stopNavigate = onNavigate((target) => {
      if (target === 'pair') setView('pair');
    });
    const interval = window.setInterval(refresh, REFRESH_INTERVAL_MS);
    window.addEventListener('focus', refresh);
    return () => {
      stopEvents();
      stopNavigate();
      window.clearInterval(interval);
      window.removeEventListener('focus', refresh);
    };
  }, [refresh]);

  const showHome = useCallback(() => setView('home'), []);
  const showPair = useCallback(() => setView('pair'), []);
  const dismissNotice = useCallback(() => setNotice(null), []);

  // The screen that waits for its first snapshot says so (the window shows once it has its data).
  const waiting = !snapshot && !startError;
  let content;
  if (!snapshot) {
    content = startError ? (
      <Banner kind="error" text={`Ruskel couldn't start: ${startError}`} />
    ) : (
      <p className="caption starting">Starting…</p>
    );
  } else if (!snapshot.onboarded) {
    content = <Onboarding snapshot={snapshot} onSnapshot={replaceSnapshot} />;
  } else if (view === 'pair') {
    content = <PairPhone folderLabel={snapshot.folderLabel} backLabel="Back" onDone={showHome} />;
  } else {
    content = (
      <Home
        snapshot={snapshot}
        onSnapshot={replaceSnapshot}
        onPair={showPair}
        notice={notice}
        onDismissNotice={dismissNotice}
        progress={progress}
      />
    );
  }
  return (
    <main className="screen" aria-busy={waiting}>
      {content}
    </main>
  );
}
