/**
 * Top component of the page (Part 3.102). The splash and `App` come with the
 * views (a later issue); for now it renders nothing.
 */
export function Root() {
  return null;
}
