import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import artworkUrl from '../assets/icon-for-app.png';
import { SPLASH_DONE_MS, SPLASH_FADE_MS } from '../model/state';

export const ARTWORK_URL: string = artworkUrl;

/** The welcome screen: fades from 4400 ms, reports done at 5000 ms; cannot be skipped. */
export function Splash({ onDone }: { onDone: () => void }) {
  const fading = useSignal(false);
  useEffect(() => {
    const fade = setTimeout(() => {
      fading.value = true;
    }, SPLASH_FADE_MS);
    const done = setTimeout(onDone, SPLASH_DONE_MS);
    return () => {
      clearTimeout(fade);
      clearTimeout(done);
    };
  }, []);
  return (
    <div class={fading.value ? 'splash splash-fade' : 'splash'}>
      <img class="splash-icon" src={ARTWORK_URL} alt="VelcorPDF" />
      <div class="splash-title">VelcorPDF</div>
      <div class="splash-sub">Welcome to VelcorPDF</div>
    </div>
  );
}
