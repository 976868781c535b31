import logoUrl from "../assets/zelquin-logo.jpg";

// The logo and product name at the top of the restoring and sign-in cards.
export function BrandHeading() {
  return (
    <>
      <img class="login-logo" src={logoUrl} alt="Zelquin" />
      <h1>Zelquin</h1>
    </>
  );
}
