import { useEffect, useRef } from 'react';
import { createBrowserRouter, Navigate, Outlet, RouterProvider } from 'react-router';
import { LanguageProvider, useLanguage } from '../i18n/LanguageProvider';
import { HomePage } from '../pages/home/HomePage';
import { installValidationTexts } from './formValidationTexts';
import { BrandingProvider } from './providers/BrandingProvider';
import { ConfirmDialogProvider } from './providers/ConfirmDialogProvider';
import { ThemeProvider } from './providers/ThemeProvider';
import { ToastProvider } from './providers/ToastProvider';

function Frame() {
  const { t } = useLanguage();
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => installValidationTexts(() => tRef.current), []);
  return (
    <ToastProvider>
      <ConfirmDialogProvider>
        <Outlet />
      </ConfirmDialogProvider>
    </ToastProvider>
  );
}

export const routes = [
  {
    element: <Frame />,
    children: [
      { index: true, element: <HomePage /> },
      { path: '*', element: <Navigate to="/" replace /> },
    ],
  },
];

export function App() {
  const router = createBrowserRouter(routes);
  return (
    <ThemeProvider>
      <LanguageProvider>
        <BrandingProvider>
          <RouterProvider router={router} />
        </BrandingProvider>
      </LanguageProvider>
    </ThemeProvider>
  );
}
