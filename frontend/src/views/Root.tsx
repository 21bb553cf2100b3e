import { useSignal } from '@preact/signals';
import { pageLoss, watching } from '../model/state';
import { App } from './App';
import { Splash } from './Splash';

/**
 * The top component: the splash, then the application; a page loaded again
 * after its process was lost, or while the native watch runs, goes straight to
 * the application.
 */
export function Root() {
  const splashDone = useSignal(pageLoss.value !== null || watching.value);
  if (!splashDone.value) {
    return (
      <Splash
        onDone={() => {
          splashDone.value = true;
        }}
      />
    );
  }
  return <App />;
}
