import { useSignal } from '@preact/signals';
import { App } from './App';
import { Splash } from './Splash';

/** The top component: the splash, then the application. */
export function Root() {
  const splashDone = useSignal(false);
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
